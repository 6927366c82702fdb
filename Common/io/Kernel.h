// Owners of kernel resources. Each releases through the kernel with its tag
// and the line on which the owner was declared, so every allocation and
// every release carries a line of its own, and the reverse order of
// destruction of locals gives the release order structurally.
#pragma once

#include <cstdint>

#include "host/kernel.h"

namespace fitsfilter {

using Status = int32_t;

inline constexpr char16_t kTagFit[] = u"Common\\Fit";
inline constexpr char16_t kTagIo[] = u"Common\\io";

// The line of the call site when used as a default argument: every
// allocation and release then carries the line of its own call.
constexpr int32_t callerLine(int32_t line = __builtin_LINE()) { return line; }

// One block of kernel memory, released with the owner's tag.
class KernelBlock {
public:
    explicit KernelBlock(const char16_t* tag, int32_t line = callerLine()) : tag_(tag), releaseLine_(line) {}
    KernelBlock(const KernelBlock&) = delete;
    KernelBlock& operator=(const KernelBlock&) = delete;
    ~KernelBlock() {
        if (data_ != nullptr) kernelFree(data_, releaseLine_, tag_);
    }

    // Allocates count x size bytes; false when the kernel returns null.
    [[nodiscard]] bool allocate(int32_t count, int32_t size, int32_t line = callerLine()) {
        data_ = static_cast<uint8_t*>(kernelAlloc(count, size, line, tag_));
        return data_ != nullptr;
    }

    uint8_t* data() const { return data_; }

private:
    uint8_t* data_ = nullptr;
    const char16_t* tag_;
    int32_t releaseLine_;
};

// A file the filter opened itself; closed once, when the owner goes.
class KernelFile {
public:
    KernelFile() = default;
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    ~KernelFile() {
        if (handle_ != -1) kernelClose(handle_);
    }

    // False when the kernel refuses the file.
    [[nodiscard]] bool open(const char* fileName, int32_t flags, int32_t mode) {
        handle_ = kernelOpen(fileName, flags, mode);
        return handle_ != -1;
    }

    int32_t handle() const { return handle_; }

private:
    int32_t handle_ = -1;
};

// Runs f when the scope ends, on every path.
template <typename F>
class FinalAction {
public:
    explicit FinalAction(F f) : f_(f) {}
    FinalAction(const FinalAction&) = delete;
    FinalAction& operator=(const FinalAction&) = delete;
    ~FinalAction() { f_(); }

private:
    F f_;
};

}  // namespace fitsfilter
