#pragma once
// The differential oracle of the JSON reader's tests and fuzz target: a parsed value as nlohmann's
// tree.
#include "qv_core/json.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace qv_core::json::oracle {

// A parsed value as nlohmann's tree, numbers read from their kept text by nlohmann itself.
inline nlohmann::json to_nlohmann(const Value& v) {
    switch (v.kind) {
    case Kind::Null:
        return nullptr;
    case Kind::Bool:
        return v.boolean;
    case Kind::Number:
        return nlohmann::json::parse(v.text.view());
    case Kind::String:
        return v.text.str();
    case Kind::Array: {
        auto a = nlohmann::json::array();
        for (const auto& item : v.items)
            a.push_back(to_nlohmann(item));
        return a;
    }
    case Kind::Object: {
        auto o = nlohmann::json::object();
        for (const auto& [k, item] : v.members)
            o[k.str()] = to_nlohmann(item);
        return o;
    }
    }
    return nullptr;
}

// nlohmann's strict reading of `text`, or none when it refuses it.
inline std::optional<nlohmann::json> nlohmann_reading(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

} // namespace qv_core::json::oracle
