// The PNG encoder's levels and its one entry: strips of rows filtered and
// deflated on the host's worker pool, written in order as they finish.
#include "fitshost/pictures/png/PngEncoder.hpp"

#include "fitshost/base/WorkerPool.hpp"
#include "fitshost/pictures/png/PngParts.hpp"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace fitshost {
namespace pngparts {
namespace {

// Chosen by measuring on the end-to-end benchmark's sky pictures: "default"
// stays below libpng's defaults there at a fraction of the time.
constexpr std::array<LevelPlan, 4> kLevels{{
    {PngLevel::Fastest, "fastest", 0, {Codec::Rle, Codec::Rle, Codec::Rle}, 1, false},
    {PngLevel::Fast, "fast", 1, {Codec::Rle, Codec::Lz1, Codec::Lz1}, 2, false},
    {PngLevel::Default, "default", 2, {Codec::Rle, Codec::Lz1, Codec::Lz6}, 3, false},
    {PngLevel::Small, "small", 3, {Codec::Rle, Codec::Lz12, Codec::Lz12}, 2, true},
}};

}  // namespace

const LevelPlan& planFor(PngLevel level) {
    for (const LevelPlan& plan : kLevels) {
        if (plan.level == level) return plan;
    }
    return kLevels[2];
}

}  // namespace pngparts

namespace {

using namespace pngparts;

// Rows per strip: strips of at most kStripCap filtered bytes, at least one
// per thread and a multiple of the thread count so that the last round
// keeps every thread busy, none below kStripFloor unless the picture is.
constexpr std::size_t kStripCap = std::size_t{2} << 20;
constexpr std::size_t kStripFloor = std::size_t{256} << 10;
// Beside other encodes, pictures smaller than this stay on one thread.
constexpr std::size_t kSpreadAbove = std::size_t{32} << 20;

uint32_t rowsPerStrip(const PngPicture& picture, const Layout& layout, unsigned threads) {
    const std::size_t total = layout.lineBytes * picture.height;
    std::size_t strips = (total + kStripCap - 1) / kStripCap;
    if (threads > 1) {
        strips = std::max<std::size_t>(strips, threads);
        strips = (strips + threads - 1) / threads * threads;
    }
    strips = std::min(strips, std::max<std::size_t>(1, total / kStripFloor));
    strips = std::clamp<std::size_t>(strips, 1, picture.height);
    return static_cast<uint32_t>((picture.height + strips - 1) / strips);
}

// The strips of one encode and the order they are written in. Strips are
// taken in order by the threads that encode them, none more than `window`
// strips ahead of the next one to write, which bounds the memory held by
// finished strips when the sink is slower than the coders; whichever
// thread finishes the next strip to write writes it and every finished
// strip after it, so that the sink sees the strips in order, one call at a
// time.
class StripQueue {
public:
    StripQueue(std::vector<Strip>& strips, uint32_t window, ChunkWriter& chunks)
        : strips_(strips), window_(window), chunks_(chunks) {}

    // The next strip to encode, or nothing when none is left.
    [[nodiscard]] std::optional<uint32_t> take() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return failed_ || next_ >= count() || next_ < written_ + window_; });
        if (failed_ || next_ >= count()) return std::nullopt;
        return next_++;
    }

    // Marks strip `s` encoded and writes what can be written.
    void done(uint32_t s) {
        std::unique_lock guard(lock_);
        strips_[s].done = true;
        if (writing_) return;
        writing_ = true;
        try {
            while (written_ < count() && strips_[written_].done) {
                Strip& strip = strips_[written_];
                guard.unlock();
                emit(strip, written_ + 1 == count());
                guard.lock();
                ++written_;
                changed_.notify_all();
            }
        } catch (...) {
            if (!guard.owns_lock()) guard.lock();
            writing_ = false;
            failed_ = true;
            changed_.notify_all();
            throw;
        }
        writing_ = false;
    }

    // Stops every coder at its next strip.
    void fail() {
        std::lock_guard guard(lock_);
        failed_ = true;
        changed_.notify_all();
    }

private:
    [[nodiscard]] uint32_t count() const { return static_cast<uint32_t>(strips_.size()); }

    void emit(Strip& strip, bool last) {
        adler_ = static_cast<uint32_t>(
            adler32_combine(adler_, strip.adler, static_cast<z_off_t>(strip.filteredBytes)));
        uint8_t trailer[4];
        putBe32(trailer, adler_);
        chunks_.idat(strip.bytes.data(), strip.bytes.size(), last ? trailer : nullptr, last ? 4 : 0);
        std::vector<uint8_t>().swap(strip.bytes);  // its memory, not only its size
    }

    std::vector<Strip>& strips_;
    const uint32_t window_;
    ChunkWriter& chunks_;
    std::mutex lock_;
    std::condition_variable changed_;
    uint32_t next_ = 0;
    uint32_t written_ = 0;
    uint32_t adler_ = 1;  // of the stream so far, written by one thread at a time
    bool writing_ = false;
    bool failed_ = false;
};

}  // namespace

std::optional<PngLevel> parsePngLevel(std::string_view name) {
    for (const LevelPlan& plan : kLevels) {
        if (name == plan.name) return plan.level;
    }
    return std::nullopt;
}

const char* pngLevelName(PngLevel level) { return planFor(level).name; }

const char* pngLevelNames() { return "fastest, fast, default, small"; }

void filterPngRows(const PngPicture& picture, uint32_t firstRow, uint32_t rows, uint8_t* out, bool portable) {
    const Layout layout = layoutOf(picture);
    if (picture.data == nullptr)
        throw std::invalid_argument("the rows are filtered from the picture's samples");
    if (firstRow >= picture.height || rows > picture.height - firstRow) {
        throw std::invalid_argument("rows outside the picture");
    }
    filterRows(picture, layout, firstRow, rows, out, portable);
}

void encodePng(const PngPicture& picture, const PngOptions& options, const PngSink& sink) {
    const Layout layout = layoutOf(picture);
    const LevelPlan& plan = planFor(options.level);
    unsigned threads = options.threads != 0 ? options.threads : coreCount();
    if (options.besideOthers && layout.lineBytes * picture.height < kSpreadAbove) threads = 1;
    const uint32_t stripRows = options.stripRows != 0 ? std::min(options.stripRows, picture.height)
                                                      : rowsPerStrip(picture, layout, threads);
    const uint32_t stripCount = (picture.height - 1) / stripRows + 1;
    threads = std::min<unsigned>(threads, stripCount);

    std::vector<Strip> strips(stripCount);
    for (uint32_t s = 0; s < stripCount; ++s) {
        strips[s].firstRow = s * stripRows;
        strips[s].rows = std::min(stripRows, picture.height - strips[s].firstRow);
    }
    ChunkWriter chunks(sink);
    writeHeader(picture, chunks, sink);
    StripQueue queue(strips, 2 * threads, chunks);
    // Each part is one coder working through strips until none is left; a
    // part the pool cannot start at once finds the strips taken and ends.
    parallelFor(threads, threads, [&](std::size_t, unsigned) {
        StripCoder coder;
        try {
            while (const std::optional<uint32_t> s = queue.take()) {
                encodeStrip(picture, layout, coder, plan, *s == 0, *s + 1 == stripCount, strips[*s]);
                queue.done(*s);
            }
        } catch (...) {
            queue.fail();
            throw;
        }
    });
    chunks.chunk("IEND", nullptr, 0);
}

}  // namespace fitshost
