/*
 * Serves bytes in order from memory or from a file, with a look ahead that consumes nothing. For a
 * file, buffer_ holds from start_ to end_ what was read but not yet taken, and this goes out
 * before any newer bytes. consumed_ counts what callers took and is the read position in memory.
 */
#include "fitshost/input/PictureInput.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace fitshost {

PictureInput::PictureInput(InputFile file)
    : file_(std::move(file)), name_(file_->name()), size_(file_->size()), buffer_(kBufferBytes) {}

PictureInput::PictureInput(std::span<const std::uint8_t> bytes, std::string name)
    : memory_(bytes), name_(std::move(name)), size_(bytes.size()) {}

// Tops the buffer up to whatever one more read gives; false at the end.
bool PictureInput::fill() {
    if (!file_) return false;
    if (start_ != 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // A full buffer would ask for 0 bytes and look like the end; get and peek call this only while
    // there is room.
    const std::size_t got = file_->read(buffer_.data() + end_, buffer_.size() - end_);
    end_ += got;
    return got != 0;
}

std::size_t PictureInput::read(void* into, std::size_t n) {
    auto* to = static_cast<std::uint8_t*>(into);
    std::size_t done = 0;
    if (!file_) {
        done = std::min<std::size_t>(n, memory_.size() - static_cast<std::size_t>(consumed_));
        std::memcpy(to, memory_.data() + consumed_, done);
        consumed_ += done;
        return done;
    }
    // With 10 bytes buffered and 100 wanted, 10 are copied here and 90 come from the file.
    const std::size_t buffered = std::min(n, end_ - start_);
    std::memcpy(to, buffer_.data() + start_, buffered);
    start_ += buffered;
    done += buffered;
    // Large reads go straight to the caller's memory.
    if (done < n) done += file_->read(to + done, n - done);
    consumed_ += done;
    return done;
}

bool PictureInput::rewind() {
    // The file goes back first, so that a refusal leaves the buffered bytes and the count intact.
    if (file_ && !file_->rewind()) return false;
    consumed_ = 0;
    start_ = 0;
    end_ = 0;
    return true;
}

int PictureInput::get() {
    if (!file_) {
        if (consumed_ >= memory_.size()) return -1;
        return memory_[static_cast<std::size_t>(consumed_++)];
    }
    if (start_ == end_ && !fill()) return -1;
    ++consumed_;
    return buffer_[start_++];
}

std::span<const std::uint8_t> PictureInput::peek(std::size_t n) {
    n = std::min(n, kBufferBytes);
    if (!file_) {
        const std::size_t left = memory_.size() - static_cast<std::size_t>(consumed_);
        return memory_.subspan(static_cast<std::size_t>(consumed_), std::min(n, left));
    }
    while (end_ - start_ < n && fill()) {}
    // For a file the span points into buffer_, and a later fill may move or overwrite its bytes.
    return {buffer_.data() + start_, std::min(n, end_ - start_)};
}

}  // namespace fitshost
