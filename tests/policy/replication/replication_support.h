/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Helpers of the replication suite: snapshots made without waiting for the clock, file
// trees compared whole, and the visible state of a volume (snapshot directory, metadata
// file, delete locks) to show that a failure changed nothing.
#ifndef KAVI_TESTS_REPLICATION_SUPPORT_H
#define KAVI_TESTS_REPLICATION_SUPPORT_H

#include <kavisnappolicy.h>
#include <kavitest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace replication_test {

// Snapshot names one second apart in 2001, so a test needs not wait for the clock.
std::string Name(int i);

// A recorded read-only snapshot of the volume root named `name`, with the attributes a
// creation gives (defaults, the subvolume's description) plus `extra`; hidden when asked.
void Take(const kavitest::Volume &v, const std::string &name,
          const std::vector<std::pair<std::string, std::string>> &extra, bool hide = false);

// Writes `size` bytes of a pattern derived from `seed` at `offset` (the file is created).
void WriteData(const std::string &path, size_t size, unsigned seed, size_t offset = 0);

// Every entry under root: relative path -> type, mode, size, link target and a digest of
// the data.
std::map<std::string, std::string> Tree(const std::string &root);

std::map<std::string, std::string> Attributes(const kavitest::Volume &v, const std::string &snap);
std::vector<std::string> Holders(const kavitest::Volume &v, const std::string &snap);
std::vector<std::string> Names(const kavitest::Volume &v);

// What a caller can see of a volume's snapshots: entries of the snapshot directory, the
// bytes of the metadata file and of the delete-lock file.
struct State {
    std::vector<std::string> entries;
    std::string meta;
    std::string locks;
    bool operator==(const State &o) const {
        return entries == o.entries && meta == o.meta && locks == o.locks;
    }
};
State StateOf(const kavitest::Volume &v);
void PrintTo(const State &s, std::ostream *os);

// The volume's staging directory, its entries (none when it is absent), and the subvolume a
// receive in progress is building there under `name` ("" when there is none).
std::string StagingDir(const kavitest::Volume &v);
std::vector<std::string> StagingEntries(const kavitest::Volume &v);
std::string StagedSubvolume(const kavitest::Volume &v, const std::string &name);

void FlipByte(const std::string &file, long offset);
long FileSize(const std::string &file);

// The stream of `snap` (against `parent` when not empty) written to a file; its path.
std::string SendToFile(const kavitest::Volume &v, const std::string &snap,
                       const std::string &parent = "");
// Receives the file into the volume: 0, or the error code of the failure.
int ReceiveFile(const kavitest::Volume &v, const std::string &file);

// Replicates with the built tool as the receiver; the names sent. `target` may name a host.
std::vector<std::string> Replicate(const kavitest::Volume &from, const KAVISnapReplicaTarget &to,
                                   int expect = 0);
KAVISnapReplicaTarget LocalTarget(const kavitest::Volume &to);

}  // namespace replication_test

#endif  // KAVI_TESTS_REPLICATION_SUPPORT_H
