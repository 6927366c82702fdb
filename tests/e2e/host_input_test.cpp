// End-to-end tests of what the fitsfilter program accepts as input: hostile
// pictures and FITS files refused before memory is taken for them, inputs
// that are not regular files refused at once, standard input, the memory
// budget of a run, and a file replaced while it is being converted.
#ifdef FITSFILTER_TOOL_PATH

#include "e2e/tool/Pictures.h"
#include "e2e/tool/ToolRunner.h"
#include "support/FitsBuilder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using tooltest::readBytes;
using tooltest::TempDir;
using tooltest::writeBytes;
using tooltest::writeText;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A PNG made chunk by chunk, so that its header can declare what its data
// does not hold.
void be32(Bytes& out, std::uint32_t v) {
    // The shift runs 24, 16, 8, 0, so the most significant byte goes out first, as PNG stores its
    // integers: 2000 (0x7D0) becomes 00 00 07 D0.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// The length field counts the data alone, while the checksum covers the type and the data but not
// the length. That is why the type and data are joined in `body` first. `type` must have at least
// four characters, and exactly four are taken.
void chunk(Bytes& out, const char* type, const Bytes& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}
// Compresses into a buffer of zlib's worst-case size. compress2 takes that capacity in `size` and
// puts the real length there, to which the buffer is then cut. Empty input still gives a short,
// complete zlib stream, so a PNG without any rows has a well-formed IDAT.
Bytes deflated(const Bytes& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    out.resize(size);
    return out;
}
// `raw` goes in as given, so the caller must put the filter byte in front of each row. Nothing
// compares its length with width, height and depth, which is how a test declares a picture far
// larger than its data.
Bytes png(std::uint32_t width, std::uint32_t height, int depth, int colourType, const Bytes& raw) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    be32(header, width);
    be32(header, height);
    // After depth and colour type come the compression, filter and interlace methods, all 0, which
    // completes the 13 data bytes of an IHDR.
    header.insert(header.end(),
                  {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colourType), 0, 0, 0});
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", deflated(raw));
    chunk(out, "IEND", {});
    return out;
}

// A plain string literal passed here is turned into a std::string first and so ends at its first
// zero byte. Data that holds a zero needs the `s` suffix, as the maxval 1000 case below uses.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A FITS header declaring a page, followed by `dataBytes` of zeros.
Bytes fitsDeclaring(int bitpix, std::int64_t width, std::int64_t height, std::size_t dataBytes) {
    // `dataBytes` is independent of the size the cards declare. At 46000 x 46000 and 16 bits the
    // header promises 4,232,000,000 bytes, and the caller can still append only 2880.
    Bytes bytes = fits::Builder()
                      .card("SIMPLE", true)
                      .card("BITPIX", bitpix)
                      .card("NAXIS", 2)
                      .card("NAXIS1", width)
                      .card("NAXIS2", height)
                      .end()
                      .bytes();
    bytes.resize(bytes.size() + dataBytes, 0);
    return bytes;
}

// An 8-bit page whose every row is `width` samples of its row number.
Bytes rowsOfTheirIndex(std::int32_t width, std::int32_t height) {
    // The remainder by 251 keeps each value within 8 bits and makes up to 251 rows differ from
    // each other, so rows that are lost, repeated or swapped change the picture.
    std::vector<std::int64_t> values;
    for (std::int32_t y = 0; y < height; ++y)
        values.insert(values.end(), static_cast<std::size_t>(width), y % 251);
    return fits::simpleImage(8, width, height, values);
}

// truncate extends the file with a hole that reads as zeros and takes next to no disk space, so
// gigabyte inputs are cheap. `size` must not be below the length of `head`, or the head itself is
// cut. The assertion returns from this helper only; the calling test goes on.
void makeSparse(const std::string& path, const Bytes& head, off_t size) {
    writeBytes(path, head);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// googletest builds a new fixture object for each test, so each has its own folder and the tests
// can reuse names such as out.png. Cases within one test share the folder, which is why several
// loops delete their output.
class HostInput : public ::testing::Test {
protected:
    // Returns the path of the file it wrote, so a table of cases can create its inputs inside the
    // argument lists. The files exist once the table is built, and a later case may name a file
    // that an earlier one made.
    std::string file(const std::string& name, const Bytes& bytes) {
        writeBytes(dir / name, bytes);
        return dir / name;
    }
    tooltest::Run run(const std::vector<std::string>& args) { return tooltest::runTool(args, dir.path()); }
    // Runs `command` (with the program as $T) through the shell, in the
    // test's folder, for standard input from a pipe or a file.
    tooltest::Run shell(const std::string& command) {
        // The braces make the two redirections cover the whole command, a pipeline included. The
        // tool's path is a string literal joined in by the preprocessor. Both paths stand in
        // single quotes, so neither may contain one.
        const std::string line = "cd '" + dir.path().string() + "' && T='" FITSFILTER_TOOL_PATH "' && { " +
                                 command + "; } >.out 2>.err";
        tooltest::Run r;
        const int status = std::system(line.c_str());
        // system() gives a wait status, not an exit code. For a pipeline the shell reports its
        // last command, so `cat x | $T ...` yields the program's own code. A shell ended by a
        // signal gives -1, which no test expects.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = tooltest::readText(dir / ".out");
        r.err = tooltest::readText(dir / ".err");
        fs::remove(dir / ".out");
        fs::remove(dir / ".err");
        return r;
    }

    TempDir dir;
};

TEST_F(HostInput, HostileInputsAreRefusedBeforeMemoryIsTakenForThem) {
    // 20 rows of noise of a declared 2000 x 2000 grey PNG, the rest
    // missing: a file of its length could hold the whole picture, so only
    // decoding tells, and the 4 MB picture must not be allocated before.
    Bytes someRows;
    // A xorshift generator with a fixed start value: the same bytes on each run, and noise that
    // deflate can hardly shrink. The 20 rows of 2001 bytes stay near 40 KB, about a hundredth of
    // the 4,002,000 bytes declared, a ratio that deflate can reach. The file's length alone
    // therefore proves nothing.
    std::uint32_t noise = 2463534242u;
    for (int y = 0; y < 20; ++y) {
        // The filter byte that starts each PNG row; 0 means the samples are stored unfiltered.
        someRows.push_back(0);
        for (int x = 0; x < 2000; ++x) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            someRows.push_back(static_cast<std::uint8_t>(noise));
        }
    }
    Bytes truncatedPng = png(2000, 2000, 8, 0, someRows);
    // An IEND chunk has no data, so it is 12 bytes: 4 of length, 4 of type and 4 of checksum.
    truncatedPng.resize(truncatedPng.size() - 12);  // no IEND
    // The same bytes as the start of an interlaced picture.
    Bytes interlacedTruncated = truncatedPng;
    // The signature takes 8 bytes and the chunk's length and type 4 each, so the 13 header bytes
    // lie at 16 to 28 and the interlace method is the last of them.
    interlacedTruncated[28] = 1;  // the IHDR's interlace method
    {
        // The checksum covers 17 bytes from offset 12, the type and the 13 header bytes, and is
        // stored at 29 to 32. Without this update the file would be refused for a bad checksum,
        // and the missing rows would not be tested.
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, interlacedTruncated.data() + 12, 17));
        for (int i = 0; i < 4; ++i)
            interlacedTruncated[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
    // Neither FIFO has a writer. An ordinary blocking open for reading would wait for one without
    // end, so the run finishes only if the program finds out the kind of file without such an
    // open.
    ASSERT_EQ(::mkfifo((dir / "fifo.pgm").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo.fits").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.png");
    fs::create_symlink("/dev/zero", dir / "z.pgm");
    // The shift is done in off_t because 3 << 30 does not fit an int. Both sparse files start with
    // a valid small FITS image, so their length is the only reason to refuse them: 3,221,225,472
    // bytes here and 2,147,483,648 in the next.
    makeSparse(dir / "huge.fits", rowsOfTheirIndex(4, 4), off_t{3} << 30);
    makeSparse(dir / "over.fits", rowsOfTheirIndex(4, 4), off_t{1} << 31);

    // `words` is a piece of the expected error message, looked for anywhere in standard error. It
    // tells apart refusals that share exit code 3.
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int exitCode;
        std::string words;
    };
    // The --as-is cases reuse wide.fits and empty.fits, written by the file() calls of the cases
    // before them, so their order matters. The declared sizes are far beyond any budget here:
    // 26000 x 26000 x 6 bytes is 4,056,000,000, and the PGM's 40000 x 40000 x 2 is 3,200,000,000.
    const std::vector<Case> cases = {
        {"a 68-byte PNG declaring 26000 x 26000 16-bit RGB",
         {"convert", file("bomb.png", png(26000, 26000, 16, 2, {})), dir / "out.fits"},
         3,
         "more than its"},
        {"a PNG with 20 of its 2000 rows",
         {"--memory", "2M", "convert", file("cut.png", truncatedPng), dir / "out.fits"},
         3,
         "cut.png: not a valid PNG file"},
        {"an interlaced PNG with 20 rows of data for 2000",
         {"--memory", "2M", "convert", file("cuti.png", interlacedTruncated), dir / "out.fits"},
         3,
         "cuti.png: not a valid PNG file"},
        {"a 5,760-byte FITS file declaring 46000 x 46000 at 16 bits",
         {"convert", file("wide.fits", fitsDeclaring(16, 46000, 46000, 2880)), dir / "out.png"},
         3,
         "no picture: primary is an image whose data is not in the file (its header declares 4232000000 "
         "bytes"},
        {"the same handed to the filter as it is",
         {"convert", "--as-is", dir / "wide.fits", dir / "out.png"},
         1,
         "status -7"},
        {"a page of 2147483647 empty rows",
         {"convert", file("empty.fits", fitsDeclaring(8, 0, 2147483647, 0)), dir / "out.png"},
         3,
         "no picture: primary is an empty image (NAXIS1 = 0)"},
        {"the same handed to the filter as it is",
         {"convert", "--as-is", dir / "empty.fits", dir / "out.png"},
         3,
         "has no samples (0 x 2147483647)"},
        {"a page of no rows",
         {"convert", file("flat.fits", fitsDeclaring(16, 100, 0, 0)), dir / "out.pgm"},
         3,
         "no picture: primary is an empty image (NAXIS2 = 0)"},
        {"a PGM declaring 40000 x 40000 at 16 bits in 30 bytes",
         {"convert", file("big.pgm", text("P5 40000 40000 65535\n0123456789")), dir / "out.fits"},
         3,
         "truncated"},
        {"/dev/zero as a PGM", {"convert", dir / "z.pgm", dir / "out.fits"}, 3, "character device"},
        {"a FIFO as a PGM", {"convert", dir / "fifo.pgm", dir / "out.fits"}, 3, "FIFO"},
        {"a FIFO as FITS", {"info", dir / "fifo.fits"}, 3, "FIFO"},
        {"a folder as a PNG", {"convert", dir / "folder.png", dir / "out.fits"}, 3, "directory"},
        {"a 3 GB FITS file",
         {"info", dir / "huge.fits"},
         3,
         "over the 2 GiB limit of the format's file offsets"},
        {"a FITS file of 2^31 bytes, one more than the limit",
         {"info", dir / "over.fits"},
         3,
         "(2147483648 bytes), over the 2 GiB limit of the format's file offsets"},
        {"a FITS file of 2^31 bytes converted",
         {"convert", dir / "over.fits", dir / "out.png"},
         3,
         "(2147483648 bytes), over the 2 GiB limit of the format's file offsets"},
        {"a FITS file over the budget",
         {"--memory", "16K", "convert", file("page.fits", rowsOfTheirIndex(200, 100)), dir / "out.png"},
         3,
         "over the memory budget of 16 KB (--memory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A small budget: any attempt to take memory for what is not in the
        // file would be refused by the budget, not by the check under test.
        std::vector<std::string> args{"--memory", "64M"};
        // A case's own --memory comes after the 64M one, and the 16 KB message expected above
        // shows that the later one counts. The cut PNGs use 2M because their 4,000,000-byte
        // picture would fit in 64 MB, and taking it early would go unnoticed.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        // Only the case that is about the budget may mention it. Anywhere else such a message
        // means that memory was asked for before the input was checked.
        if (c.words.find("--memory") == std::string::npos) {
            EXPECT_EQ(r.err.find("memory budget"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("/proc/"), std::string::npos) << r.err;
        // The folder is shared by the cases, so an output left behind by one of them would also
        // fail those after it.
        EXPECT_FALSE(fs::exists(dir / "out.fits"));
        EXPECT_FALSE(fs::exists(dir / "out.png"));
    }
}

TEST_F(HostInput, InfoDescribesALargeFileWithoutCopyingIt) {
    // 1.5 GB, sparse: described under a 64 MB budget, which a copy would
    // exceed.
    makeSparse(dir / "large.fits", fitsDeclaring(8, 40000, 40000, 0), off_t{1600} << 20);
    // The file has 1600 << 20 = 1,677,721,600 bytes, room for the header and the 1,600,000,000
    // declared samples. The page is therefore complete, and `info` has no reason to call its data
    // missing.
    const auto r = run({"--memory", "64M", "info", dir / "large.fits"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("page 1: 40000 x 40000"), std::string::npos) << r.out;
    // Converting it needs the copy, and says so.
    const auto c = run({"--memory", "64M", "convert", dir / "large.fits", dir / "out.png"});
    EXPECT_EQ(c.exitCode, 3);
    EXPECT_NE(c.err.find("over the memory budget of 64 MB (--memory)"), std::string::npos) << c.err;

    // The largest file the format's offsets reach, 2^31 - 1 bytes: within
    // the limit, so described, and its copy refused by the budget alone.
    makeSparse(dir / "limit.fits", fitsDeclaring(8, 40000, 40000, 0), off_t{0x7FFFFFFF});
    const auto atLimit = run({"--memory", "64M", "info", dir / "limit.fits"});
    EXPECT_EQ(atLimit.exitCode, 0) << atLimit.err;
    EXPECT_NE(atLimit.out.find("page 1: 40000 x 40000"), std::string::npos) << atLimit.out;
    const auto copied = run({"--memory", "64M", "convert", dir / "limit.fits", dir / "out.png"});
    EXPECT_EQ(copied.exitCode, 3);
    EXPECT_NE(copied.err.find("over the memory budget of 64 MB (--memory)"), std::string::npos) << copied.err;
}

TEST_F(HostInput, NetpbmReadsTheDeclaredSamplesAndNothingMore) {
    using namespace std::string_literals;
    // Each case gives the file's bytes and the samples the FITS output must hold. `samples` is
    // written top row first for easy reading, and the loop below reverses the rows.
    struct Case {
        std::string what;
        std::string name;
        Bytes head;
        off_t sparseSize;   // 0: the file is the head alone
        // This counts bytes, not samples: two 16-bit samples make a row of 4. It must divide the
        // length of `samples`.
        std::size_t width;  // bytes of a row in the FITS data unit
        Bytes samples;      // top row first, as the FITS file stores them
    };
    // The 3 GB tail is converted under a 64 MB budget, so it passes only if the tail is not
    // loaded. With maxval 1000 each sample is two bytes, high byte first, and 01 F4 is 500. Stored
    // less 32768, 66 becomes -32702, or 80 42, and 32768 becomes 00 00.
    const std::vector<Case> cases = {
        {"a 1 x 1 PGM with a 3 GB tail", "tail.pgm", text("P5 1 1 255\n\x07"), off_t{3} << 30, 1, {7}},
        {"comments glued to tokens", "glued.pgm", text("P5 4 3#c\n255\n0123456789AB"), 0, 4,
         text("0123456789AB")},
        {"comments everywhere", "comments.pgm", text("P5\n# a\n4#b\n#c\n3 # d\n255\n0123456789AB"), 0, 4,
         text("0123456789AB")},
        {"a PAM with a tuple type and a tail",
         "tail.pam",
         text("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x01\x02tail"),
         0,
         2,
         {1, 2}},
        {"a PAM whose header lines end in CRLF",
         "crlf.pam",
         text("P7\r\nWIDTH 2\r\nHEIGHT 1\r\nDEPTH 1\r\nMAXVAL 255\r\nTUPLTYPE "
              "GRAYSCALE\r\nENDHDR\r\n\x01\x02"),
         0,
         2,
         {1, 2}},
        // Maxval 1000: 1 and 500 scale to 65.535 and 32767.5, rounded to
        // 66 and 32768, and are stored at 16 bits less 32768.
        {"a PGM with maxval 1000",
         "mid.pgm",
         text("P5 2 1 1000\n\x00\x01\x01\xf4"s),
         0,
         4,
         {0x80, 0x42, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = dir / c.name;
        if (c.sparseSize != 0) {
            makeSparse(in, c.head, c.sparseSize);
        } else {
            writeBytes(in, c.head);
        }
        const auto r = run({"--memory", "64M", "convert", in, dir / "out.fits"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The FITS data unit holds the rows bottom row first.
        Bytes expected;
        // Comparing before the decrement lets the unsigned counter run down through row 0 without
        // wrapping. With a width of 4, "0123456789AB" becomes "89AB45670123".
        for (std::size_t row = c.samples.size() / c.width; row-- > 0;) {
            const auto first = c.samples.begin() + static_cast<long>(row * c.width);
            expected.insert(expected.end(), first, first + static_cast<long>(c.width));
        }
        const Bytes out = readBytes(dir / "out.fits");
        // The samples are expected right after a single 2880-byte header block. This must stop the
        // test when the file is shorter, because the iterators below would otherwise run past its
        // end. Padding after the samples is not compared.
        ASSERT_GE(out.size(), 2880u + expected.size());
        EXPECT_EQ(Bytes(out.begin() + 2880, out.begin() + 2880 + static_cast<long>(expected.size())),
                  expected);
        fs::remove(in);
    }
}

// Writes `p` as an Adam7-interlaced PNG with libpng's full interface.
void writeInterlacedPng(const std::string& path, const tooltest::Picture& p) {
    // `p.samples` must hold width x height x channels bytes, with no padding between rows. A
    // failed assertion returns from this function only, and the caller then goes on to convert
    // whatever is on disk.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here with a nonzero value, which then fails the
    // assertion. The jump target has to be set before the writing calls that can raise an error.
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
                 p.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // png_write_image goes over the picture once for each Adam7 pass, so it needs pointers to all
    // the rows at once. libpng wants them non-const, hence the cast.
    std::vector<png_bytep> rows;
    for (int y = 0; y < p.height; ++y) {
        rows.push_back(const_cast<png_bytep>(p.samples.data()) +
                       static_cast<std::size_t>(y * p.width * p.channels));
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes the stream; the program reads this file next and would otherwise find it
    // incomplete.
    std::fclose(f);
}

TEST_F(HostInput, InterlacedPngsReadAsTheirPlainTwins) {
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        // Neither 13 nor 11 is a multiple of 8, the size of Adam7's pattern, so the passes also
        // meet incomplete blocks at the right and bottom edges.
        tooltest::Picture picture{13, 11, channels, {}};
        // 7 has no factor in common with 256, so any 256 samples in a row are distinct. The 143
        // grey samples are all different, and a pixel put in the wrong place by a pass shows up.
        for (int i = 0; i < 13 * 11 * channels; ++i)
            picture.samples.push_back(static_cast<std::uint8_t>(i * 7 % 256));
        tooltest::writePng(dir / "plain.png", picture);
        writeInterlacedPng(dir / "interlaced.png", picture);
        ASSERT_EQ(run({"convert", dir / "plain.png", dir / "plain.fits"}).exitCode, 0);
        const auto fromFile = run({"convert", dir / "interlaced.png", dir / "file.fits"});
        ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
        // A pipe cannot be rewound, so this checks the interlaced reading on input that can be
        // read only once.
        const auto fromPipe = shell("cat interlaced.png | $T convert - pipe.fits");
        ASSERT_EQ(fromPipe.exitCode, 0) << fromPipe.err;
        EXPECT_EQ(readBytes(dir / "file.fits"), readBytes(dir / "plain.fits"));
        EXPECT_EQ(readBytes(dir / "pipe.fits"), readBytes(dir / "plain.fits"));
    }
}

TEST_F(HostInput, StandardInputIsReadForEveryCommand) {
    const std::string fitsFile = file("in.fits", rowsOfTheirIndex(7, 5));
    tooltest::writePng(dir / "in.png", tooltest::Picture{3, 2, 1, {10, 20, 30, 40, 50, 60}});
    // These are the samples of in.png in hex, 10 to 60, so one ref.fits serves as the reference
    // for both formats.
    writeBytes(dir / "in.pgm", text("P5 3 2 255\n\x0a\x14\x1e\x28\x32\x3c"));
    // The references come from named files, so the cases below check that standard input gives
    // byte for byte the same output as a path.
    ASSERT_EQ(run({"convert", fitsFile, dir / "ref.png"}).exitCode, 0);
    ASSERT_EQ(run({"convert", dir / "in.png", dir / "ref.fits"}).exitCode, 0);
    ASSERT_EQ(run({"load", fitsFile, "--raw", dir / "ref.raw"}).exitCode, 0);

    struct Case {
        std::string command;
        std::string output;  // compared with `reference` when given
        std::string reference;
        std::string words;  // in standard output
    };
    // Both ways of feeding standard input appear: a pipe, which cannot seek, and a redirected
    // regular file, which can.
    const std::vector<Case> cases = {
        {"cat in.fits | $T info -", "", "", "standard input: FITS"},
        {"$T info - < in.fits", "", "", "page 1: 7 x 5"},
        {"cat in.fits | $T convert - out.png", "out.png", "ref.png", ""},
        {"$T convert - out.png < in.fits", "out.png", "ref.png", ""},
        {"cat in.fits | $T load - --raw out.raw", "out.raw", "ref.raw", "standard input: page 1, 5 rows"},
        {"cat in.png | $T convert - out.fits", "out.fits", "ref.fits", ""},
        {"cat in.pgm | $T convert - out.fits", "out.fits", "ref.fits", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto r = shell(c.command);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Searching for an empty string succeeds at position 0, so a case without words passes
        // this check.
        EXPECT_NE(r.out.find(c.words), std::string::npos) << r.out;
        if (!c.output.empty()) {
            EXPECT_EQ(readBytes(dir / c.output), readBytes(dir / c.reference));
            // Removed so that a later case with the same output name cannot pass on this one's
            // file.
            fs::remove(dir / c.output);
        }
    }

    // What standard input cannot be.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"$T info - < /dev/null", "standard input: cannot open the file: it is a character device"},
        {"$T convert - out.fits < /dev/zero",
         "standard input: cannot open the file: it is a character device"},
        {"head -c 4096 /dev/zero | $T convert - out.fits",
         "standard input: not a PNG, PGM, PPM or PAM picture"},
        {"echo nothing | $T info -", "standard input: "},
    };
    // The first two commands fail on the kind of input. The zeros sent through `head` arrive by a
    // pipe, an accepted kind, and so are refused for their content instead.
    for (const auto& [command, words] : refused) {
        SCOPED_TRACE(command);
        const auto r = shell(command);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.fits"));
    }
}

TEST_F(HostInput, StandardInputPositionedPastAPrefixIsChargedForWhatRemains) {
    // A FITS file 3 GiB into a sparse file, and standard input opened on it
    // at the FITS file, as `{ skip the prefix; fitsfilter ...; } < file`
    // hands it over: what remains fits a 1 MB budget, the whole file
    // neither the budget nor the format's offsets.
    const Bytes page = rowsOfTheirIndex(7, 5);
    const std::string reference = file("page.fits", page);
    ASSERT_EQ(run({"convert", reference, dir / "ref.png"}).exitCode, 0);
    const std::string prefixed = dir / "prefixed.bin";
    const off_t prefix = off_t{3} << 30;
    {
        const int fd = ::open(prefixed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Writing at an offset past the end leaves a hole in front, so the 3 GiB prefix takes next
        // to no disk space.
        ASSERT_EQ(::pwrite(fd, page.data(), page.size(), prefix), static_cast<ssize_t>(page.size()));
        ::close(fd);
    }
    const int in = ::open(prefixed.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    // The position belongs to the open file, not to the process, so a child given this descriptor
    // starts reading at the FITS file. That is why the test opens standard input itself and does
    // not pass a name.
    ASSERT_EQ(::lseek(in, prefix, SEEK_SET), prefix);
    const int out = ::open((dir / ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((dir / ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = tooltest::startTool({"--memory", "1M", "convert", "-", dir / "out.png"}, in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(tooltest::waitTool(pid), 0) << tooltest::readText(dir / ".err");
    EXPECT_EQ(readBytes(dir / "out.png"), readBytes(dir / "ref.png"));
}

// Jobs that run at the same time must share the budget by waiting for it, not fail because another
// job holds it at that moment.
TEST_F(HostInput, ABatchKeepsToOneMemoryBudget) {
    // Each job needs about 5.7 MB (its 1.9 MB copy, bitmap and the filter's
    // page buffer): one at a time fits in 8 MB, two at once do not.
    std::vector<std::string> inputs;
    for (int i = 0; i < 4; ++i) {
        // A million samples of 16 bits are 2,000,000 bytes, the 1.9 MB copy of the estimate above.
        std::vector<std::int64_t> values(1000 * 1000, i * 100);
        inputs.push_back(file("in" + std::to_string(i) + ".fits", fits::simpleImage(16, 1000, 1000, values)));
    }
    auto batch = [&](const std::string& memory) {
        std::vector<std::string> args{"--memory", memory, "convert", "--jobs", "4", "--out-dir", dir / "out"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        return run(args);
    };
    const auto fits = batch("8M");
    EXPECT_EQ(fits.exitCode, 0) << fits.err;
    EXPECT_NE(fits.out.find("converted 4 of 4"), std::string::npos) << fits.out;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(dir / ("out/in" + std::to_string(i) + ".png")));
    fs::remove_all(dir / "out");

    // 4 MB is less than one job needs even when it runs alone, so waiting cannot help and all four
    // must fail. The batch then ends with code 5, where a single refused conversion gives 3.
    const auto tooSmall = batch("4M");
    EXPECT_EQ(tooSmall.exitCode, 5);
    EXPECT_NE(tooSmall.out.find("converted 0 of 4"), std::string::npos) << tooSmall.out;
    EXPECT_NE(tooSmall.err.find("over the memory budget of 4.0 MB (--memory)"), std::string::npos)
        << tooSmall.err;

    // Zero, an unknown suffix, a negative number, a fraction and an empty value are each a usage
    // error. The input is a valid file, so the size is all there is to refuse.
    for (const char* bad : {"0", "12Q", "-1", "1.5G", ""}) {
        SCOPED_TRACE(bad);
        const auto r = run({"--memory", bad, "info", inputs[0]});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("--memory"), std::string::npos) << r.err;
    }
}

TEST_F(HostInput, TheMemoryVariableSetsTheBudgetUnlessMemoryIsGiven) {
    const std::string page = file("page.fits", rowsOfTheirIndex(200, 100));
    struct Case {
        std::string variable;  // FITSFILTER_MEMORY
        std::vector<std::string> args;
        int exitCode;
        std::string words;  // in standard error
    };
    // The page has 200 x 100 = 20,000 bytes of samples, more than the 16,384 of 16K. A bad
    // variable stops even `info`, which needs no budget, but goes unnoticed when --memory is
    // given. An empty variable counts as unset, whereas an empty --memory is an error.
    const std::vector<Case> cases = {
        {"16K", {"convert", page, dir / "out.png"}, 3, "over the memory budget of 16 KB (FITSFILTER_MEMORY)"},
        {"16K", {"info", page, "--json"}, 0, ""},  // described without a copy: no budget needed
        {"64M", {"convert", page, dir / "out.png"}, 0, ""},
        // --memory wins, whichever way round.
        {"16K", {"--memory", "64M", "convert", page, dir / "out.png"}, 0, ""},
        {"64M", {"--memory", "16K", "convert", page, dir / "out.png"}, 3, "of 16 KB (--memory)"},
        {"lots", {"--memory", "64M", "convert", page, dir / "out.png"}, 0, ""},
        // A malformed value is a mistake on the command line's level.
        {"lots", {"convert", page, dir / "out.png"}, 2, "FITSFILTER_MEMORY=lots: not a size"},
        {"0", {"info", page}, 2, "FITSFILTER_MEMORY=0: not a size"},
        {"", {"convert", page, dir / "out.png"}, 0, ""},  // empty: unset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("FITSFILTER_MEMORY=" + c.variable + " " + testing::PrintToString(c.args));
        ::setenv("FITSFILTER_MEMORY", c.variable.c_str(), 1);
        // The program inherits the variable from this process. It is unset straight after the run,
        // before any check, so it cannot reach a later case or test.
        const auto r = run(c.args);
        ::unsetenv("FITSFILTER_MEMORY");
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        // An output must exist exactly when the run succeeded and its last argument was the output
        // path. The `info` cases end in something else and so must leave none.
        EXPECT_EQ(fs::exists(dir / "out.png"), c.exitCode == 0 && c.args.back() == dir / "out.png");
        fs::remove(dir / "out.png");
    }
}

// The file is replaced, as fast as another thread can, by one of another
// width while it is converted: every conversion gives one file's picture
// whole. Under the sanitizers any read past a delivered row stops the
// program. FITSFILTER_RACE_TRIES and FITSFILTER_RACE_WIDTH run it longer.
TEST_F(HostInput, AFileReplacedWhileItIsConvertedGivesOneOfTheFilesWhole) {
    const char* triesText = std::getenv("FITSFILTER_RACE_TRIES");
    const char* widthText = std::getenv("FITSFILTER_RACE_WIDTH");
    const int tries = triesText != nullptr ? std::atoi(triesText) : 20;
    const int width = widthText != nullptr ? std::atoi(widthText) : 2000;
    const std::string wide = file("wide.fits", rowsOfTheirIndex(width, 200));
    // Both files have 200 rows but very different widths: with the default width, 400,000 bytes of
    // samples against 3,200. Taking the header from one and the data from the other would give a
    // picture that matches neither reference.
    const std::string narrow = file("narrow.fits", rowsOfTheirIndex(16, 200));
    ASSERT_EQ(run({"convert", wide, dir / "wide.pgm"}).exitCode, 0);
    ASSERT_EQ(run({"convert", narrow, dir / "narrow.pgm"}).exitCode, 0);
    const Bytes widePicture = readBytes(dir / "wide.pgm");
    const Bytes narrowPicture = readBytes(dir / "narrow.pgm");
    const std::string target = dir / "t.fits";
    // The target starts as a copy, while `wide` and `narrow` keep their own names, because the
    // swapper links to them again and again.
    fs::copy_file(wide, target);

    std::atomic<bool> stop{false};
    // Each round links one of the files under a staging name and renames it over the target.
    // rename replaces the target in one step, so its path leads to a complete file at every
    // moment. link fails if the staging name exists, hence the unlink first.
    std::thread swapper([&] {
        const std::string staging = dir / "staging.fits";
        for (unsigned n = 0; !stop; ++n) {
            ::unlink(staging.c_str());
            if (::link((n % 2 == 0 ? narrow : wide).c_str(), staging.c_str()) == 0) {
                ::rename(staging.c_str(), target.c_str());
            }
        }
    });
    int sawWide = 0, sawNarrow = 0;
    for (int i = 0; i < tries; ++i) {
        const auto r = run({"convert", target, dir / "o.pgm"});
        if (r.exitCode != 0) {
            // ADD_FAILURE and break are used here because an ASSERT would return from the test
            // with the swapper still running, and destroying a thread that has not been joined
            // ends the whole program.
            ADD_FAILURE() << "try " << i << ": " << r.err;
            break;
        }
        const Bytes picture = readBytes(dir / "o.pgm");
        if (picture == widePicture) {
            ++sawWide;
        } else if (picture == narrowPicture) {
            ++sawNarrow;
        } else {
            ADD_FAILURE() << "try " << i << ": the picture is neither file's";
            break;
        }
    }
    // The flag has to be set before the join, or the swapper would loop on and the join would not
    // return.
    stop = true;
    swapper.join();
    // Only the sum is checked, since timing decides how often each file is seen and either count
    // may be 0.
    EXPECT_EQ(sawWide + sawNarrow, tries);
}

}  // namespace

#endif  // FITSFILTER_TOOL_PATH
