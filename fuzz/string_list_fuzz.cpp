// The string list driven by a byte script: every operation is checked
// against a plain vector of strings, and the block's layout after each one.
//
// Script: two bytes of initial size (signed, little-endian), then operations
// of one byte each, followed by their operand bytes:
//   0 push n bytes (n = next byte % 80)   4 remove all
//   1 get index (next byte, signed)       5 expand
//   2 find a copy of entry index / bytes  6 join with a separator into size
//   3 remove index                        7 push a copy of entry index
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_log.h"
#include "olibc_list.h"

namespace {

class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::string Text(size_t n) {
        n = std::min(n, size_ - pos_);
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        s.erase(std::min(s.find('\0'), s.size()));
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The header's invariants always; the entries too when full is set.
void CheckLayout(const OLIBCSzList* list, const std::vector<std::string>& model, bool full) {
    const char* block = reinterpret_cast<const char*>(list);
    if (list->cbTotal < 512 || list->cbFree < 0 || list->orderMode != 0) __builtin_trap();
    if (list->nItem != static_cast<int32_t>(model.size())) __builtin_trap();
    if (list->pLastByte != block + list->cbTotal - 1 || *list->pLastByte != '\0') __builtin_trap();
    const char* arrayEnd = reinterpret_cast<const char*>(&list->pItems[list->nItem]);
    if (list->pStrStart - arrayEnd != list->cbFree) __builtin_trap();
    for (int32_t i = 0; full && i < list->nItem; ++i) {
        const char* s = list->pItems[i];
        // An entry may share the block's last byte (its NUL) with the
        // string area's first string, or point at it with the area empty.
        if ((s < list->pStrStart && s != list->pLastByte) || s > list->pLastByte ||
            model[i] != s)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Script script(data, size);
    const int16_t initial = static_cast<int16_t>(script.Byte() | (script.Byte() << 8));
    OLIBCSzList* list = OLIBCSzListAlloc(initial);
    if (list == nullptr) __builtin_trap();
    std::vector<std::string> model;

    for (int steps = 0; !script.done() && steps < 512; ++steps) {
        const uint8_t op = script.Byte() % 8;
        switch (op) {
        case 0:
        case 7: {
            std::string s;
            if (op == 7 && !model.empty()) {
                s = model[script.Byte() % model.size()];
            } else {
                s = script.Text(script.Byte() % 80);
            }
            const int index = OLIBCSzListPush(&list, s.c_str());
            if (index != static_cast<int>(model.size())) __builtin_trap();
            model.push_back(s);
            break;
        }
        case 1: {
            const int32_t index = static_cast<int8_t>(script.Byte());
            const char* s = OLIBCSzListGet(list, index);
            const bool valid = index >= 0 && index < static_cast<int32_t>(model.size());
            if ((s != nullptr) != valid || (valid && model[index] != s)) __builtin_trap();
            break;
        }
        case 2: {
            const uint8_t pick = script.Byte();
            const std::string s = pick < 128 && !model.empty() ? model[pick % model.size()]
                                                                : script.Text(pick % 8);
            const int found = OLIBCSzListFind(list, s.c_str());
            int expected = -1;
            for (size_t i = 0; i < model.size() && expected < 0; ++i)
                if (model[i] == s) expected = static_cast<int>(i);
            // An empty string stored in the block's last byte is not found.
            const bool ok = s.empty() ? found == -1 || (found >= 0 && model[found].empty())
                                      : found == expected;
            if (!ok) __builtin_trap();
            break;
        }
        case 3: {
            const int32_t index = static_cast<int8_t>(script.Byte());
            const bool valid = index >= 0 && index < static_cast<int32_t>(model.size());
            const char* s = OLIBCSzListRemove(list, index);
            if ((s != nullptr) != valid) __builtin_trap();
            if (valid) {
                if (model[index] != s) __builtin_trap();
                model.erase(model.begin() + index);
            }
            break;
        }
        case 4:
            OLIBCSzListRemoveAll(list);
            model.clear();
            break;
        case 5:
            if (list->cbTotal < (1 << 20)) {
                OLIBCSzList* grown = OLIBCSzListExpand(list);
                if (grown == nullptr) __builtin_trap();
                list = grown;
            }
            break;
        case 6: {
            static const char* const kSeparators[] = {"", ",", ", "};
            const char* sep = kSeparators[script.Byte() % 3];
            const int32_t bufSize = static_cast<int8_t>(script.Byte()) * 4;
            std::string joined;
            for (size_t i = 0; i < model.size(); ++i) joined += (i ? sep : "") + model[i];
            std::vector<char> buf(bufSize > 0 ? bufSize : 1, '\x7f');
            const int n = OLIBCSzListDump2Str(list, sep, buf.data(), bufSize);
            if (bufSize <= 0 || static_cast<int32_t>(joined.size()) >= bufSize) {
                if (n != -1) __builtin_trap();
                if (bufSize > 0 && joined.compare(0, std::strlen(buf.data()), buf.data()) != 0)
                    __builtin_trap();
            } else if (n != static_cast<int>(joined.size()) || joined != buf.data()) {
                __builtin_trap();
            }
            break;
        }
        }
        // Every entry after every step would make long scripts slow; the
        // entries are compared after every eighth step and at the end.
        CheckLayout(list, model, steps % 8 == 0);
    }
    CheckLayout(list, model, true);
    OLIBCSzListFree(list);
    return 0;
}
