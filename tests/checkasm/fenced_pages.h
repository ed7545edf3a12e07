// Two pages of memory between two inaccessible ones: a routine that reads or
// writes past either end of the middle stops the process, so edge checks
// place their data against begin() or end().
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

class FencedPages {
public:
    FencedPages() : page_(size_t(sysconf(_SC_PAGESIZE))) {
        void *p = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        area_ = static_cast<uint8_t *>(p);
        mprotect(area_, page_, PROT_NONE);
        mprotect(area_ + 3 * page_, page_, PROT_NONE);
    }
    ~FencedPages() {
        if (area_) munmap(area_, 4 * page_);
    }
    FencedPages(const FencedPages &) = delete;
    FencedPages &operator=(const FencedPages &) = delete;

    bool ok() const { return area_ != nullptr; }
    uint8_t *begin() const { return area_ + page_; }
    uint8_t *end() const { return area_ + 3 * page_; }
    size_t size() const { return 2 * page_; }

private:
    size_t page_;
    uint8_t *area_ = nullptr;
};
