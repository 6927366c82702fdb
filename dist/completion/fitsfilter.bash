# bash completion for fitsfilter, loaded on demand by bash-completion: the
# commands, each command's options, the values of --stretch, --png-level,
# --format and --bits, and file names filtered by the kind each argument
# takes. The option lists follow `fitsfilter COMMAND --help`;
# dist/tests/bash_completion_test.sh holds them to it.

_fitsfilter()
{
    local cur prev words cword split
    _init_completion -s || return

    # FITS inputs: plain, compressed whole, tile-compressed by name.
    local fits='fits|fit|fts|fits.gz|fit.gz|fts.gz|fits.bz2|fit.bz2|fts.bz2|fits.xz|fit.xz|fts.xz|fits.fz|fit.fz|fts.fz|fz'
    local pictures='png|pgm|ppm|pam'
    local globals='--help --version --module --memory --quiet -h -q'

    case $prev in
        --module)
            _filedir so
            return
            ;;
        --raw)
            _filedir
            return
            ;;
        --out-dir)
            _filedir -d
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W 'png pgm ppm pam fits' -- "$cur"))
            return
            ;;
        --png-level)
            COMPREPLY=($(compgen -W 'fastest fast default small' -- "$cur"))
            return
            ;;
        --bits)
            COMPREPLY=($(compgen -W '8 16 32' -- "$cur"))
            return
            ;;
        --stretch-planes)
            COMPREPLY=($(compgen -W 'linked separate' -- "$cur"))
            return
            ;;
        --debayer)
            COMPREPLY=($(compgen -W 'auto none RGGB BGGR GRBG GBRG' -- "$cur"))
            return
            ;;
        --stretch)
            local transfers='linear sqrt log asinh'
            if [[ $cur == *,* ]]; then
                # INTERVAL,TRANSFER: the interval as typed, then a transfer.
                local interval=${cur%%,*}
                COMPREPLY=($(compgen -P "$interval," -W "$transfers" -- "${cur#*,}"))
            else
                COMPREPLY=($(compgen -W "none minmax percentile zscale $transfers" -- "$cur"))
            fi
            return
            ;;
        --memory | --page | --hdu | --jobs | --clip | --thumbnail | --plane)
            # A number or a size: nothing to offer.
            return
            ;;
    esac
    $split && return

    # The command: the first word that is neither an option nor the value of
    # a global option that takes one.
    local i command=
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --module | --memory) ((i++)) ;;
            -*) ;;
            *)
                command=${words[i]}
                break
                ;;
        esac
    done

    local options
    case $command in
        '')
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$globals" -- "$cur"))
            else
                COMPREPLY=($(compgen -W 'info header load convert' -- "$cur"))
            fi
            return
            ;;
        info) options='--page --json --all-pages --jobs --as-is' ;;
        header) options='--hdu --page --all --json --stored' ;;
        load) options='--page --raw --json --as-is' ;;
        convert)
            options='--page --all-pages --bits --jobs --png-level --out-dir --format
                --stretch --clip --thumbnail --plane --stretch-planes --debayer --as-is'
            ;;
        *) return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help --module --memory --quiet -h -q" -- "$cur"))
        return
    fi
    if [[ $command == convert ]]; then
        _filedir "$fits|$pictures"
    else
        _filedir "$fits"
    fi
} &&
    complete -F _fitsfilter fitsfilter

# ex: filetype=sh
