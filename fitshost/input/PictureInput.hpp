// The bytes of a picture as its reader consumes them: forward only,
// buffered, from a file or standard input (InputFile) or from memory.
#pragma once

#include "fitshost/input/InputFile.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fitshost {

class PictureInput {
public:
    // Reads `file` from its current position.
    explicit PictureInput(InputFile file);
    // Reads `bytes`, which must outlive the input; `name` is for messages.
    PictureInput(std::span<const std::uint8_t> bytes, std::string name);

    [[nodiscard]] const std::string& name() const { return name_; }
    // The input's whole size when known (a regular file, memory): what
    // bounds the picture its header may declare.
    [[nodiscard]] std::optional<std::uint64_t> size() const { return size_; }
    // Bytes consumed so far.
    [[nodiscard]] std::uint64_t consumed() const { return consumed_; }

    // Copies up to `n` bytes; fewer only at the end of the input. Throws
    // ToolError naming the input on a read error.
    std::size_t read(void* into, std::size_t n);
    // The next byte, or -1 at the end of the input.
    int get();
    // Starts again from the first byte; false when the input cannot (a
    // pipe), which is then where it was.
    bool rewind();
    // Up to `n` (at most kBufferBytes) next bytes, without consuming them.
    [[nodiscard]] std::span<const std::uint8_t> peek(std::size_t n);

    static constexpr std::size_t kBufferBytes = 64 * 1024;

private:
    bool fill();

    std::optional<InputFile> file_;
    std::span<const std::uint8_t> memory_;
    std::string name_;
    std::optional<std::uint64_t> size_;
    std::uint64_t consumed_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;  // unread bytes of buffer_ are [start_, end_)
    std::size_t end_ = 0;
};

}  // namespace fitshost
