// The host's side of fltSave for tests and fuzz targets: BeginSave,
// FetchRows and EndSave answer from one SaveHost and record every call as
// the saver made it. Plain C++ with no test framework, so that the fuzz
// targets share it.
//
//     support::SaveHost host;
//     host.rows = ...;                  // or host.fill = ...
//     host.bufferBytes = rowBytes;
//     SaveRequest request{...};
//     host.attach(request);
//     fltSave(&request);
//     host.fetchedRows(), host.count(support::SaveCallKind::End), ...
//
// EndSave carries no user data, so the callbacks find the host through the
// one that is current on the calling thread: the most recently constructed
// one that is still alive.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/filter.h"

namespace support {

enum class SaveCallKind { Begin, Fetch, End };

// One host callback as the saver made it. Begin and End record the
// addresses they received and what those addresses held on entry; Fetch
// records the values it received.
struct SaveCall {
    SaveCallKind kind = SaveCallKind::Begin;
    std::size_t stamp = 0;  // SaveHost::stamp() at the call, 0 without one
    BitmapDescriptor* bitmap = nullptr;
    std::uintptr_t* contextAddress = nullptr;
    std::uintptr_t* extraAddress = nullptr;
    std::uint8_t** rowBufferAddress = nullptr;
    std::uint32_t* flagsAddress = nullptr;
    std::uintptr_t context = 0;
    std::uintptr_t extra = 0;
    std::uint8_t* rowBuffer = nullptr;
    std::uint32_t flags = 0;
    std::int32_t bitsPerPixel = 0;
    std::int32_t rowIndex = 0;
    std::int32_t rowCount = 0;
    std::uintptr_t user1 = 0;
    std::uintptr_t user2 = 0;
};

class SaveHost {
public:
    using Bytes = std::vector<std::uint8_t>;

    SaveHost() : previous_(current()) { current() = this; }
    ~SaveHost() { current() = previous_; }
    SaveHost(const SaveHost&) = delete;
    SaveHost& operator=(const SaveHost&) = delete;

    // ---- How the host answers ----------------------------------------------

    std::int32_t beginStatus = kStatusOk;
    std::uint32_t beginAddsFlags = 0;  // set in the request's flags by BeginSave
    std::uintptr_t contextValue = 0xC0C0;
    std::uintptr_t extraValue = 0xE0E0;
    // BeginSave hands over a row buffer of exactly bufferBytes (at least
    // one) of heap, and EndSave releases it: under AddressSanitizer an
    // access past it, or after EndSave, is reported. A failed BeginSave
    // hands it over too unless bufferOnFailure is false.
    std::size_t bufferBytes = 1;
    bool bufferOnFailure = true;
    std::int32_t endStatus = -77;  // ignored by the saver, so no status of its own
    // FetchRows's status by 0-based call number, answered before any row.
    std::map<std::size_t, std::int32_t> fetchStatus;
    // Fills the row buffer for a row and returns FetchRows's status. When
    // unset, the row is copied from rows; a row rows does not hold is a
    // problem and the status -999, and so is a 10,001st FetchRows.
    std::function<std::int32_t(std::int32_t rowIndex, std::uint8_t* rowBuffer)> fill;
    std::vector<Bytes> rows;
    // Runs at each callback once it is recorded, before the host answers;
    // number counts the earlier calls of the same kind.
    std::function<void(const SaveCall& call, std::size_t number)> onCall;
    // Taken at each callback into SaveCall::stamp, e.g. a kernel's event count.
    std::function<std::size_t()> stamp;

    // ---- What the saver did -------------------------------------------------

    std::vector<SaveCall> calls;
    std::uint8_t* givenBuffer = nullptr;  // the row buffer BeginSave handed over
    std::vector<std::string> problems;    // rows asked that do not exist, runaway loops

    // Points the request's three callbacks at the current host.
    static void attach(SaveRequest& request) {
        request.beginSave = &beginSave;
        request.fetchRows = &fetchRows;
        request.endSave = &endSave;
    }

    std::size_t count(SaveCallKind kind) const {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [kind](const SaveCall& c) { return c.kind == kind; }));
    }
    std::vector<SaveCall> callsOf(SaveCallKind kind) const {
        std::vector<SaveCall> out;
        for (const SaveCall& c : calls) {
            if (c.kind == kind) out.push_back(c);
        }
        return out;
    }
    std::vector<std::int32_t> fetchedRows() const {
        std::vector<std::int32_t> out;
        for (const SaveCall& c : calls) {
            if (c.kind == SaveCallKind::Fetch) out.push_back(c.rowIndex);
        }
        return out;
    }

private:
    static SaveHost*& current() {
        thread_local SaveHost* host = nullptr;
        return host;
    }

    // Records the call and runs the hook; returns the call's number.
    std::size_t record(SaveCall& c) {
        const std::size_t number = count(c.kind);
        if (stamp) c.stamp = stamp();
        calls.push_back(c);
        if (onCall) onCall(calls.back(), number);
        return number;
    }

    static std::int32_t beginSave(BitmapDescriptor* bitmap, std::uintptr_t* saveContext,
                                  std::int32_t bitsPerPixel, std::uint32_t* flags, std::uint8_t** rowBuffer,
                                  std::int32_t rowCount, std::uintptr_t userData1, std::uintptr_t userData2,
                                  std::uintptr_t* saveExtra) {
        SaveHost& h = *current();
        SaveCall c;
        c.kind = SaveCallKind::Begin;
        c.bitmap = bitmap;
        c.contextAddress = saveContext;
        c.extraAddress = saveExtra;
        c.rowBufferAddress = rowBuffer;
        c.flagsAddress = flags;
        c.context = *saveContext;
        c.extra = *saveExtra;
        c.rowBuffer = *rowBuffer;
        c.flags = *flags;
        c.bitsPerPixel = bitsPerPixel;
        c.rowCount = rowCount;
        c.user1 = userData1;
        c.user2 = userData2;
        h.record(c);
        *saveContext = h.contextValue;
        *saveExtra = h.extraValue;
        if (h.beginStatus >= 1 || h.bufferOnFailure) {
            h.buffer_.assign(std::max<std::size_t>(h.bufferBytes, 1), 0xEE);
            h.givenBuffer = h.buffer_.data();
            *rowBuffer = h.givenBuffer;
        }
        *flags |= h.beginAddsFlags;
        return h.beginStatus;
    }

    static std::int32_t fetchRows(BitmapDescriptor* bitmap, std::uintptr_t saveContext,
                                  std::uint8_t* rowBuffer, std::int32_t rowIndex, std::int32_t rowCount,
                                  std::uint32_t flags, std::uintptr_t userData1, std::uintptr_t userData2,
                                  std::uintptr_t saveExtra) {
        SaveHost& h = *current();
        SaveCall c;
        c.kind = SaveCallKind::Fetch;
        c.bitmap = bitmap;
        c.context = saveContext;
        c.extra = saveExtra;
        c.rowBuffer = rowBuffer;
        c.flags = flags;
        c.rowIndex = rowIndex;
        c.rowCount = rowCount;
        c.user1 = userData1;
        c.user2 = userData2;
        const std::size_t number = h.record(c);
        if (number > 10000) {
            h.problems.push_back("runaway row loop");
            return -999;
        }
        if (const auto forced = h.fetchStatus.find(number); forced != h.fetchStatus.end())
            return forced->second;
        if (h.fill) return h.fill(rowIndex, rowBuffer);
        if (rowIndex < 0 || static_cast<std::size_t>(rowIndex) >= h.rows.size()) {
            h.problems.push_back("row " + std::to_string(rowIndex) + " asked of a bitmap of " +
                                 std::to_string(h.rows.size()));
            return -999;
        }
        const Bytes& row = h.rows[static_cast<std::size_t>(rowIndex)];
        std::copy(row.begin(), row.end(), rowBuffer);
        return kStatusOk;
    }

    static std::int32_t endSave(BitmapDescriptor* bitmap, std::uintptr_t* saveContext, std::uint32_t* flags,
                                std::uint8_t** rowBuffer, std::uintptr_t* saveExtra) {
        SaveHost& h = *current();
        SaveCall c;
        c.kind = SaveCallKind::End;
        c.bitmap = bitmap;
        c.contextAddress = saveContext;
        c.extraAddress = saveExtra;
        c.rowBufferAddress = rowBuffer;
        c.flagsAddress = flags;
        c.context = *saveContext;
        c.extra = *saveExtra;
        c.rowBuffer = *rowBuffer;
        c.flags = *flags;
        h.record(c);
        h.buffer_.clear();
        h.buffer_.shrink_to_fit();
        return h.endStatus;
    }

    SaveHost* previous_;
    Bytes buffer_;
};

}  // namespace support
