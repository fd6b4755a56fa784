// Builders of small worlds for the simulated audio system, shared by the
// command and query tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace testing_support {

using Json = nlohmann::ordered_json;

// `object` with every member of `extra` put over it.
inline Json with(Json object, const Json& extra) {
    for (const auto& item : extra.items()) object[item.key()] = item.value();
    return object;
}

// A device; `output` lists the channels of each output stream buffer.
inline Json dev(unsigned id, Json uid, Json name, Json output = {2}) {
    return {{"id", id}, {"uid", std::move(uid)}, {"name", std::move(name)}, {"output", std::move(output)}};
}

// An aggregate device of the tool's kind over "Speakers" and BlackHole.
inline Json aggregate(unsigned id, const std::string& uid = "com.ovra.audio") {
    Json d = dev(id, uid, "Ovra Audio", {2, 2});
    d["aggregate"] = {{"private", 0}, {"stacked", 0}, {"subdevices", {"Speakers", "BlackHole2ch_UID"}}};
    return d;
}

// A world of these devices whose next aggregate gets id 100, with the
// members of `extra` put over it.
inline Json worldOf(unsigned defaultOutput, std::vector<Json> devices, const Json& extra = Json::object()) {
    return with({{"defaultOutput", defaultOutput}, {"nextID", 100}, {"devices", std::move(devices)}}, extra);
}

}  // namespace testing_support
