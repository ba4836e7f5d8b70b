/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The volume's metadata lock for the policy layer's modules: taken on construction, released
// once on scope exit. Readers take it shared, writers exclusive; no holder calls a library
// function that takes it again.
#ifndef KAVI_POLICY_META_LOCK_H
#define KAVI_POLICY_META_LOCK_H

#include <kavicore.h>
#include <kavivolumesnapshot.h>

namespace kavi::policy {

class MetaLock {
  public:
    MetaLock(const char *volume, bool write)
        : handle_(KAVIVolumeSnapLockMetaFile(volume, write ? 1 : 0)) {}
    ~MetaLock() {
        if (handle_ >= 0) KAVCFileUnlockByFile(handle_);
    }
    MetaLock(const MetaLock &) = delete;
    MetaLock &operator=(const MetaLock &) = delete;
    bool held() const { return handle_ >= 0; }

  private:
    int handle_;
};

}  // namespace kavi::policy

#endif  // KAVI_POLICY_META_LOCK_H
