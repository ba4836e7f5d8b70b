// Fuzz target: the deletion's rewrite of the metadata file, driven through the public
// KAVIVolumeSnapDelete on a scratch btrfs volume (run it inside tests/sandbox/sandbox-run).
// Input: batch names, one per line, up to the first NUL byte; then the metadata file bytes.
// No batch name has a subvolume, so every section of the batch leaves the file and every
// position reads "not found". The rewritten file must equal the model's copy: every byte
// outside the removed sections kept, comment lines inside them kept at their place, the key
// lines and other lines of a removed section gone, a last line without newline unchanged.
#include <btrfsutil.h>
#include <kavicore.h>
#include <kavivolumesnapshot.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "fuzz_model.h"

namespace {

constexpr char kVol[] = "kavifuzz";
std::string gMeta;

// What the rewrite must produce: the file without the sections whose head names a batch
// name that could be a snapshot (one path component), comment lines kept.
std::string Model(std::string_view bytes, const std::set<std::string> &batch) {
    std::string out;
    bool dropping = false;
    for (std::string_view l : fuzzmodel::Lines(bytes)) {
        std::string_view n;
        if (fuzzmodel::IsHead(l, &n)) {
            dropping = batch.count(std::string(n)) > 0;
            if (!dropping) out.append(l);
            continue;
        }
        if (!dropping || l.front() == '#' || l.front() == ';') out.append(l);
    }
    return out;
}

bool PathSafe(const std::string &n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.size() <= 255;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!getenv("KAVI_SANDBOX")) {
        fprintf(stderr, "delete_rewrite_fuzz needs tests/sandbox/sandbox-run (a btrfs volume)\n");
        exit(77);
    }
    const std::string backing = std::string("/.pool/") + kVol, root = std::string("/") + kVol;
    if (btrfs_util_create_subvolume(backing.c_str(), 0, nullptr, nullptr) != BTRFS_UTIL_OK ||
        mkdir(root.c_str(), 0755) != 0 ||
        mount(backing.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        perror("scratch volume");
        exit(1);
    }
    if (btrfs_util_create_subvolume((root + "/@volumesnap").c_str(), 0, nullptr, nullptr) !=
        BTRFS_UTIL_OK) {
        perror("snapshot directory");
        exit(1);
    }
    gMeta = root + "/@volumesnap/@" + kVol + ".meta";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    size_t z = in.find('\0');
    std::string_view names = z == std::string_view::npos ? std::string_view() : in.substr(0, z);
    const std::string_view file = z == std::string_view::npos ? in : in.substr(z + 1);

    KAVCSzList *list = KAVCSzListAlloc(16);
    std::set<std::string> offered;
    for (std::string_view l : fuzzmodel::Lines(names)) {
        std::string n(fuzzmodel::Text(l));
        if (list->nItem >= 8) break;
        KAVCSzListPush(&list, n.c_str());
        if (PathSafe(n)) offered.insert(n);
    }
    {
        FILE *f = fopen(gMeta.c_str(), "wbe");
        if (!f || fwrite(file.data(), 1, file.size(), f) != file.size()) abort();
        fclose(f);
    }
    KAVCMResult *mr = KAVCMResultAlloc();
    const int rc = KAVIVolumeSnapDelete(kVol, list, &mr);
    const std::string after = fuzzmodel::ReadFile(gMeta);
    if (list->nItem == 0) {
        if (rc != 0 || after != file) fuzzmodel::Mismatch("an empty batch touched the file");
    } else {
        if (rc != -1) fuzzmodel::Mismatch("nothing can be deleted, yet the batch succeeded");
        for (int i = 0; i < list->nItem; ++i) {
            int code = 0;
            if (KAVCMResultGetCoreErrorByIndex(mr, i, &code) != 0 || code != ERR_SNAPSHOT_NOT_FOUND)
                fuzzmodel::Mismatch("an item is not \"not found\"");
        }
        if (after != Model(file, offered)) fuzzmodel::Mismatch("the rewrite lost or changed bytes");
    }
    KAVCMResultFree(mr);
    KAVCSzListFree(list);
    return 0;
}
