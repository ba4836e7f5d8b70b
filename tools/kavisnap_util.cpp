// kavisnap: helpers every command family shares: failure messages, tables, and the
// library reads that several commands make (names, attributes, holders).
#include <kavicore.hpp>
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>

#include "kavisnap.h"
#include "kavisnap_json.h"

namespace kavisnap {

void ClearError() { KAVCErrSetEx(0, "", 0); }

int Fail(bool asJson, const char *what, const std::string &detail, int code) {
    fprintf(stderr, "kavisnap: %s: %s\n", what, detail.c_str());
    if (asJson) {
        json err = {{"command", what}, {"message", detail}};
        if (code != 0) err["code"] = JsonCode(code);
        PrintJson({{"error", err}});
    }
    return kExitFailed;
}

int FailLast(bool asJson, const char *what) {
    int code = KAVCErrGet();
    if (code == 0) return Fail(asJson, what, "failed (see the system log)", 0);
    return Fail(asJson, what, DescribeCode(code), code);
}

std::string DescribeCode(int code) {
    char buf[160];
    const char *name = KAVCErrName(code);
    if (name)
        snprintf(buf, sizeof(buf), "%s (%s 0x%04X)", KAVCErrText(code), name,
                 static_cast<unsigned>(code));
    else
        snprintf(buf, sizeof(buf), "error 0x%04X", static_cast<unsigned>(code));
    return buf;
}

std::string DescribeLastError() { return DescribeCode(KAVCErrGet()); }

bool Attributes(const std::string &vol, const std::string &snap, AttrList *out) {
    kavi::Hash hash(KAVCSzHashAlloc(64));
    if (!hash || KAVIVolumeSnapAttrList(vol.c_str(), snap.c_str(), hash.address()) < 0)
        return false;
    kavi::List keys(KAVCSzListAlloc(64));
    if (!keys || KAVCSzHashEnumKey(hash.get(), keys.address()) < 0) return false;
    for (const std::string &k : kavi::Items(keys.get())) {
        const char *v = KAVCSzHashGetValue(hash.get(), k.c_str());
        out->emplace_back(k, v ? v : "");
    }
    return true;
}

std::string Lookup(const AttrList &attrs, const char *key) {
    for (const auto &[k, v] : attrs)
        if (k == key) return v;
    return "";
}

bool Holders(const std::string &vol, const std::string &snap, std::vector<std::string> *out) {
    kavi::List list(KAVCSzListAlloc(16));
    if (!list ||
        KAVIVolumeSnapSysLockInitiatorList(vol.c_str(), snap.c_str(), list.address()) < 0)
        return false;
    *out = kavi::Items(list.get());
    return true;
}

bool SnapshotNames(const std::string &vol, std::vector<std::string> *out) {
    kavi::List list(KAVCSzListAlloc(512));
    if (!list || KAVIVolumeSnapList(vol.c_str(), list.address()) < 0) return false;
    *out = kavi::Items(list.get());
    return true;
}

std::string UtcText(time_t t) {
    struct tm tm;
    char buf[32];
    if (!gmtime_r(&t, &tm) || !strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm)) return "";
    return buf;
}

std::string Join(const std::vector<std::string> &v, const char *sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

void PrintTable(const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> width;
    for (const auto &r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], r[i].size());
        }
    for (const auto &r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
        }
        printf("%s\n", line.c_str());
    }
}

}  // namespace kavisnap
