#include "support/process_stats.h"

#include <windows.h>
#include <psapi.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The system's handle table (class 64, SystemExtendedHandleInformation):
// GetProcessHandleCount answers 0 under Wine, the table is exact in both.
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct HandleEntry {
    PVOID object;
    ULONG_PTR process_id;
    ULONG_PTR handle_value;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG handle_attributes;
    ULONG reserved;
};

struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
using QueryObject = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// NtQueryObject's ObjectTypeInformation: the type's name comes first.
constexpr ULONG kObjectTypeInformation = 2;
struct CountedString {
    USHORT length;  // in bytes
    USHORT maximum_length;
    PWSTR buffer;
};

FARPROC NtFunction(const char* name) { return GetProcAddress(GetModuleHandleA("ntdll.dll"), name); }

// The name of the type with this index, asked of one of our own handles of
// that type; kept per index, since a type's index never changes.
std::wstring TypeName(USHORT type_index, HANDLE handle) {
    static std::map<USHORT, std::wstring> names;
    auto known = names.find(type_index);
    if (known != names.end()) return known->second;
    static const auto query = reinterpret_cast<QueryObject>(reinterpret_cast<void*>(NtFunction("NtQueryObject")));
    alignas(8) unsigned char info[1024] = {};
    ULONG needed = 0;
    std::wstring name;
    if (query != nullptr && query(handle, kObjectTypeInformation, info, sizeof info, &needed) >= 0) {
        const auto* text = reinterpret_cast<const CountedString*>(info);
        if (text->buffer != nullptr) name.assign(text->buffer, text->length / sizeof(wchar_t));
    }
    if (name.empty()) name = L"type " + std::to_wstring(type_index);
    names[type_index] = name;
    return name;
}

long CountOwnHandles(std::map<std::wstring, long>* by_type) {
    static const auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(NtFunction("NtQuerySystemInformation")));
    if (query == nullptr) return -1;
    // Kept for the life of the process: a fresh megabyte per reading would
    // itself move the working set and its peak that the caller is watching.
    // Not for concurrent callers.
    static std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        ULONG needed = 0;
        LONG status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                            &needed);
        if (status == kStatusInfoLengthMismatch) {
            buffer.resize(buffer.size() * 2 > needed ? buffer.size() * 2 : needed + 65536);
            continue;
        }
        if (status < 0) return -1;
        break;
    }
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    const ULONG_PTR self = GetCurrentProcessId();
    long own = 0;
    for (ULONG_PTR i = 0; i < table->count; ++i) {
        const HandleEntry& entry = table->entries[i];
        if (entry.process_id != self) continue;
        ++own;
        ++(*by_type)[TypeName(entry.object_type_index, reinterpret_cast<HANDLE>(entry.handle_value))];
    }
    return own;
}

}  // namespace

ProcessStats ReadProcessStats() {
    ProcessStats stats;
    stats.handles = CountOwnHandles(&stats.handles_by_type);
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        stats.committed_bytes = counters.PagefileUsage;
        stats.working_set_bytes = counters.WorkingSetSize;
        stats.peak_working_set_bytes = counters.PeakWorkingSetSize;
    }
    return stats;
}

std::string HandleGrowthByType(const ProcessStats& before, const ProcessStats& after) {
    std::string out;
    for (const auto& [type, count] : after.handles_by_type) {
        auto was = before.handles_by_type.find(type);
        const long grown = count - (was == before.handles_by_type.end() ? 0 : was->second);
        if (grown <= 0) continue;
        if (!out.empty()) out += ", ";
        out += std::string(type.begin(), type.end()) + " +" + std::to_string(grown);
    }
    return out;
}

std::string UnexplainedHandleGrowth(const ProcessStats& before, const ProcessStats& after,
                                    long lazy_lock_objects) {
    long lock_objects = 0;
    ProcessStats others_before = before;
    ProcessStats others_after = after;
    for (const wchar_t* type : {L"Event", L"Semaphore"}) {
        auto was = before.handles_by_type.find(type);
        auto now = after.handles_by_type.find(type);
        const long grown = (now == after.handles_by_type.end() ? 0 : now->second) -
                           (was == before.handles_by_type.end() ? 0 : was->second);
        if (grown > 0) lock_objects += grown;
        others_before.handles_by_type.erase(type);
        others_after.handles_by_type.erase(type);
    }
    std::string others = HandleGrowthByType(others_before, others_after);
    if (lock_objects <= lazy_lock_objects) return others;
    std::string locks = HandleGrowthByType(before, after);  // names every grown type, the lock ones among them
    return locks + " (more wait objects than " + std::to_string(lazy_lock_objects) + " lazily made locks explain)";
}
