# fish completion for fitsfilter: the commands, each command's options, the
# values of --stretch, --png-level, --format and --bits, and file names
# filtered by the kind each argument takes. The option lists follow
# `fitsfilter COMMAND --help`; dist/tests/check_completions.py holds them to it.

# Files whose names end in one of the extensions of the regular expression
# alternation $kinds (case ignored), and folders to descend into.
function __fitsfilter_files --argument-names kinds
    set -l token (commandline -ct)
    for f in $token*
        if test -d $f
            echo $f/
        else if string match -qir -- "\.($kinds)\$" $f
            echo $f
        end
    end
end

function __fitsfilter_stretch
    set -l token (commandline -ct)
    set -l transfers linear sqrt log asinh
    if string match -q -- '*,*' $token
        set -l interval (string split -m1 , -- $token)[1]
        for transfer in $transfers
            echo $interval,$transfer
        end
    else
        printf '%s\n' none minmax percentile zscale $transfers
    end
end

set -l fits 'fits|fit|fts|fits\.gz|fit\.gz|fts\.gz|fits\.bz2|fit\.bz2|fts\.bz2|fits\.xz|fit\.xz|fts\.xz|fits\.fz|fit\.fz|fts\.fz|fz'
set -l commands info header load convert

complete -c fitsfilter -f

# Global options, before the command (and taken after it).
complete -c fitsfilter -s h -l help -d 'Print the commands, options and exit codes'
complete -c fitsfilter -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version and the module file loaded'
complete -c fitsfilter -l module -r -F -d 'The filter module to load'
complete -c fitsfilter -l memory -x -d 'Memory the run may hold, as 512M or 2G'
complete -c fitsfilter -s q -l quiet -d 'No progress and no notes'

complete -c fitsfilter -n "not __fish_seen_subcommand_from $commands" -a info -d "Describe a FITS file's pages"
complete -c fitsfilter -n "not __fish_seen_subcommand_from $commands" -a header -d "Print a FITS file's header cards"
complete -c fitsfilter -n "not __fish_seen_subcommand_from $commands" -a load -d 'Write the rows the filter delivers'
complete -c fitsfilter -n "not __fish_seen_subcommand_from $commands" -a convert -d 'Convert FITS to pictures and back'

# Options every command takes; --as-is hands a file to the filter, which
# header never does.
complete -c fitsfilter -n '__fish_seen_subcommand_from info load convert' -l as-is -d 'Hand the file to the filter as it is'
complete -c fitsfilter -n "__fish_seen_subcommand_from $commands" -l page -x -d 'The page, from 1'

complete -c fitsfilter -n '__fish_seen_subcommand_from info header load' -k -a "(__fitsfilter_files '$fits')"
complete -c fitsfilter -n '__fish_seen_subcommand_from info header load' -l json -d 'Print JSON'

complete -c fitsfilter -n '__fish_seen_subcommand_from header' -l hdu -x -d 'The HDU, 0 the primary'
complete -c fitsfilter -n '__fish_seen_subcommand_from header' -l all -d 'Every HDU'
complete -c fitsfilter -n '__fish_seen_subcommand_from header' -l stored -d "A tile-compressed image's table cards"

complete -c fitsfilter -n '__fish_seen_subcommand_from info' -l all-pages -d 'List every page'
complete -c fitsfilter -n '__fish_seen_subcommand_from info convert' -l jobs -x -d 'Pages or files at once'

complete -c fitsfilter -n '__fish_seen_subcommand_from load' -l raw -r -F -d 'Write the delivered rows to FILE'

complete -c fitsfilter -n '__fish_seen_subcommand_from convert' -k -a "(__fitsfilter_files '$fits|png|pgm|ppm|pam')"
complete -c fitsfilter -n '__fish_seen_subcommand_from convert' -l all-pages -d 'Write every page as OUT-1, OUT-2, ...'
complete -c fitsfilter -n '__fish_seen_subcommand_from convert' -l bits -x -a '8 16 32' -d 'Depth of the FITS file written'
complete -c fitsfilter -n '__fish_seen_subcommand_from convert' -l png-level -x -a 'fastest fast default small' -d 'PNG compression'
complete -c fitsfilter -n '__fish_seen_subcommand_from convert' -l out-dir -x -a '(__fish_complete_directories)' -d 'Batch: convert into DIR'
complete -c fitsfilter -n '__fish_seen_subcommand_from convert' -l format -x -a 'png pgm ppm pam fits' -d 'The kind of OUT'
complete -c fitsfilter -n '__fish_seen_subcommand_from convert' -l stretch -x -a '(__fitsfilter_stretch)' -d 'INTERVAL[,TRANSFER] for viewing'
complete -c fitsfilter -n '__fish_seen_subcommand_from convert' -l clip -x -d 'Percentile stretch: LOW,HIGH'
complete -c fitsfilter -n '__fish_seen_subcommand_from convert' -l thumbnail -x -d 'Longer side in pixels'
complete -c fitsfilter -n '__fish_seen_subcommand_from convert' -l plane -x -d 'One plane of a cube, from 1, in grey'
complete -c fitsfilter -n '__fish_seen_subcommand_from convert' -l stretch-planes -x -a 'linked separate' -d 'The stretch of a colour cube'
complete -c fitsfilter -n '__fish_seen_subcommand_from convert' -l debayer -x -a 'auto none RGGB BGGR GRBG GBRG' -d 'A camera colour mosaic'
