// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: JSON members a front end (the web page) reads that the plain commands lack: a
// snapshot's size in the list when its creator recorded one.
#include <stdlib.h>

#include "kavisnap.h"
#include "kavisnap_json.h"

namespace kavi::tool {

json SizeMember(const AttrList &attrs) {
    const std::string text = Lookup(attrs, "snap_size");
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19)
        return nullptr;
    return strtoull(text.c_str(), nullptr, 10);
}

}  // namespace kavi::tool
