// Opening what the user names as an input: a regular file, or standard
// input for "-". Anything else is refused before it is read, with a message
// that says what it is: a FIFO or a device could block forever or never end,
// and a directory has no bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fitshost {

class InputFile {
public:
    // Opens `path` ("-": standard input, which may also be a pipe or a
    // socket, but not a terminal or a device). A regular file larger than
    // `maxBytes` is refused too. Throws ToolError (kExitFile, status
    // kHostStatusOpenFailed) whose message starts with name().
    InputFile(const std::string& path, std::uint64_t maxBytes);
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    [[nodiscard]] int fd() const { return fd_; }
    // The user's name for the input: the path, or "standard input".
    [[nodiscard]] const std::string& name() const { return name_; }
    // The size of a regular file when it was opened; nothing for a pipe.
    [[nodiscard]] std::optional<std::uint64_t> size() const { return size_; }

    // Reads up to `n` bytes; fewer only at the end of the input. Throws
    // ToolError naming the input on a read error.
    std::size_t read(void* into, std::size_t n);
    // Goes back to where the input started; false for a pipe or a socket.
    bool rewind();
    // Hands the descriptor over (-1 for standard input, which is never
    // owned); the InputFile no longer closes it.
    [[nodiscard]] int release();

private:
    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
    std::optional<std::uint64_t> size_;
    std::optional<std::int64_t> start_;  // the offset reading started at, where it can be sought
};

// Throws the refusal of an input: "NAME: cannot open the file: WHY (status
// -10)", exit code kExitFile.
[[noreturn]] void refuseInput(const std::string& name, const std::string& why);

// The refusal of an input beyond the filter's 2 GiB offset limit: one of
// `size` bytes, or, when its end is not known (a pipe, data still being
// expanded), one of more than `size` bytes.
enum class SizeKnown { Exactly, AtLeast };
[[noreturn]] void refuseTooLarge(const std::string& name, std::uint64_t size,
                                 SizeKnown known = SizeKnown::Exactly);

}  // namespace fitshost
