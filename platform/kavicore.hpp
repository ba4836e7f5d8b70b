// SPDX-License-Identifier: LGPL-2.1-or-later
// kavicore.hpp - C++ holders for the core platform's C containers, for C++ callers (the
// tool, the policy layer, tests, benchmarks). Each holder frees what it owns exactly once,
// on scope exit; `address()` hands a callee that may grow or replace the container the
// pointer to replace, so the holder always owns what the callee left there.
#ifndef KAVICORE_HPP
#define KAVICORE_HPP

#include <kavicore.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace kavi::core {

template <typename T, void (*Free)(T *)>
class Holder {
  public:
    Holder() = default;
    explicit Holder(T *p) : p_(p) {}
    ~Holder() { reset(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    Holder(Holder &&o) noexcept : p_(o.release()) {}
    Holder &operator=(Holder &&o) noexcept {
        reset(o.release());
        return *this;
    }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    T **address() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() { return std::exchange(p_, nullptr); }
    void reset(T *p = nullptr) {
        if (p_) Free(p_);
        p_ = p;
    }

  private:
    T *p_ = nullptr;
};

using List = Holder<KAVCSzList, KAVCSzListFree>;
using Hash = Holder<KAVCSzHash, KAVCSzHashFree>;
using MResult = Holder<KAVCMResult, KAVCMResultFree>;

// The items of a list, copied.
inline std::vector<std::string> Items(const KAVCSzList *list) {
    std::vector<std::string> out;
    for (int i = 0; list && i < list->nItem; ++i) {
        const char *s = KAVCSzListGet(list, i);
        out.emplace_back(s ? s : "");
    }
    return out;
}

// A file descriptor closed on scope exit.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        reset(o.release());
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

}  // namespace kavi::core

#endif  // KAVICORE_HPP
