// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: the attribute commands, attr get, set, delete and list, over the public API. A
// value is printed whole (the buffer grows until it fits) and as bytes, escaped only for a
// terminal; a snapshot without a record is said as such.
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kavisnap.h"
#include "kavisnap_cli.h"
#include "kavisnap_json.h"

namespace kavi::tool {

namespace {

struct AttrOptions {
    bool json = false;
    std::string volume;
    std::string snapshot;
    std::string key;
    std::string value;   // attr set
    bool force = false;  // attr set: also the keys the library fills (subvol_*)
};

// What an attr command hands to the library: the snapshot, the key (but for list) and the
// value of set.
Request AttrRequest(const AttrOptions &o, const char *what) {
    Request request{
        what, o.json, o.volume, {{"snapshot name", o.snapshot, Argument::kSnapshotName}}, {}};
    if (strcmp(what, "attr list") != 0)
        request.arguments.push_back({"attribute key", o.key, Argument::kKey});
    if (strcmp(what, "attr set") == 0)
        request.arguments.push_back({"value", o.value, Argument::kValue});
    return request;
}

// The whole value: a result that fills the buffer may have been cut, so the buffer grows
// until the value fits with room to spare.
bool AttrValue(const AttrOptions &o, std::string *value) {
    for (size_t size = 4096; size <= (64u << 20); size *= 4) {
        std::string buf(size, '\0');
        ClearError();
        if (KAVIVolumeSnapAttrGet(o.volume.c_str(), o.snapshot.c_str(), o.key.c_str(), buf.data(),
                                  buf.size()) < 0)
            return false;
        const size_t len = strnlen(buf.data(), buf.size());
        if (len + 1 < buf.size()) {
            value->assign(buf.data(), len);
            return true;
        }
    }
    KAVCErrSetEx(ERR_OUT_OF_RANGE, "kavisnap", __LINE__);
    return false;
}

// A snapshot without a record is said as such, not shown as one without attributes.
int FailNoRecord(const AttrOptions &o, const char *what) {
    return Fail(o.json, what,
                "no such snapshot record: no snapshot '" + Printable(o.snapshot) + "' on volume " +
                    Printable(o.volume) + " (kavisnap list " + Printable(o.volume) +
                    " shows them) " + CodeTag(ERR_SECTION_NOT_FOUND),
                ERR_SECTION_NOT_FOUND);
}

int CmdAttrGet(const AttrOptions &o) {
    std::string value;
    if (!AttrValue(o, &value)) {
        if (KAVCErrGet() == ERR_SECTION_NOT_FOUND) return FailNoRecord(o, "attr get");
        return FailLast(AttrRequest(o, "attr get"));
    }
    if (o.json)
        PrintJson({{"snapshot", o.snapshot}, {"key", o.key}, {"value", value}});
    else
        printf("%s\n", ForTerminal(value).c_str());
    return kExitOk;
}

int CmdAttrSet(const AttrOptions &o) {
    if (int rc = CheckKeyValue(o.force, o.json, "attr set", o.key, o.value)) return rc;
    ClearError();
    if (KAVIVolumeSnapAttrSet(o.volume.c_str(), o.snapshot.c_str(), o.key.c_str(),
                              o.value.c_str()) < 0) {
        if (KAVCErrGet() == ERR_SECTION_NOT_FOUND) return FailNoRecord(o, "attr set");
        return FailLast(AttrRequest(o, "attr set"));
    }
    if (o.json) PrintJson({{"snapshot", o.snapshot}, {"key", o.key}, {"value", o.value}});
    return kExitOk;
}

int CmdAttrDelete(const AttrOptions &o) {
    // An absent "hide" means shown, so the subvolume is shown before the key goes; otherwise
    // the record and the subvolume would disagree and check would report it.
    std::string hide;
    if (o.key == "hide" && AttrValue(o, &hide) && hide != "false") {
        ClearError();
        if (KAVIVolumeSnapAttrSet(o.volume.c_str(), o.snapshot.c_str(), "hide", "false") < 0)
            return FailLast(AttrRequest(o, "attr delete"));
    }
    ClearError();
    if (KAVIVolumeSnapAttrDelete(o.volume.c_str(), o.snapshot.c_str(), o.key.c_str()) < 0) {
        // The library says "bad argument" for a snapshot without a record.
        if (KAVCErrGet() == ERR_BAD_ARGUMENT &&
            WhatIsInvalid(AttrRequest(o, "attr delete")).empty())
            return FailNoRecord(o, "attr delete");
        return FailLast(AttrRequest(o, "attr delete"));
    }
    if (o.json) PrintJson({{"snapshot", o.snapshot}, {"key", o.key}});
    return kExitOk;
}

int CmdAttrList(const AttrOptions &o) {
    ClearError();
    AttrList attrs;
    if (!Attributes(o.volume, o.snapshot, &attrs)) {
        if (KAVCErrGet() == ERR_SECTION_NOT_FOUND) return FailNoRecord(o, "attr list");
        return FailLast(AttrRequest(o, "attr list"));
    }
    if (attrs.empty()) {
        std::vector<std::string> names;
        if (!SnapshotNames(o.volume, &names)) return FailLast(AttrRequest(o, "attr list"));
        if (std::find(names.begin(), names.end(), o.snapshot) == names.end())
            return FailNoRecord(o, "attr list");
    }
    if (o.json) {
        json j = json::object();
        for (const auto &[k, v] : attrs) j[k] = v;
        PrintJson({{"snapshot", o.snapshot}, {"attributes", j}});
    } else {
        for (const auto &[k, v] : attrs)
            printf("%s=%s\n", ForTerminal(k).c_str(), ForTerminal(v).c_str());
    }
    return kExitOk;
}

}  // namespace

void AddAttrCommands(CLI::App &app, int &status) {
    CLI::App *attr = app.add_subcommand("attr", "read and change snapshot attributes");
    attr->require_subcommand(1);
    attr->fallthrough();  // a --json here is the tool's, above (JsonGiven)
    const CommandSpec<AttrOptions> commands[] = {
        {"get", "print one attribute", CmdAttrGet},
        {"set", "set one attribute", CmdAttrSet},
        {"delete", "delete one attribute (hide: the subvolume is shown)", CmdAttrDelete},
        {"list", "print every attribute", CmdAttrList},
    };
    for (const CommandSpec<AttrOptions> &a : commands) {
        auto [c, o] = Command(*attr, a.name, a.help, status, a.run);
        AddVolume(c, o.volume);
        AddSnapshot(c, o.snapshot);
        if (a.run != CmdAttrList)
            c->add_option("KEY", o.key, "attribute key (hide, lock, desc, take-by or your own)")
                ->required();
        if (a.run == CmdAttrSet) {
            c->add_option("VALUE", o.value, "the value; hide takes true or false")->required();
            AddForce(c, o.force);
        }
        AddJson(c, o.json);
    }
}

}  // namespace kavi::tool
