// Keys as array parameters of the document store's statements: one round trip takes many.
#pragma once

#include "server/infra/postgresql.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace lunvik::server::postgres_params {

using Kind = postgresql::Param::Kind;

// A column of text keys as one array parameter.
template <typename Rows, typename Field> std::string textArray(const Rows& rows, Field field) {
    postgresql::ArrayWriter array(Kind::Text, rows.size());
    for (const auto& row : rows) {
        array.add(field(row));
    }
    return array.take();
}

// Strings as they are.
inline std::string textArray(const auto& strings) {
    return textArray(strings, [](const std::string& s) -> const std::string& { return s; });
}

// Pairs of keys as two array parameters, one for each side.
template <typename Pairs> std::pair<std::string, std::string> keyColumns(const Pairs& pairs) {
    return {textArray(pairs, [](const auto& p) -> const std::string& { return p.first; }),
            textArray(pairs, [](const auto& p) -> const std::string& { return p.second; })};
}

inline postgresql::Param count(std::size_t n) {
    return postgresql::Param::of(
        static_cast<std::int64_t>(std::min<std::size_t>(n, std::numeric_limits<std::int64_t>::max())));
}

} // namespace lunvik::server::postgres_params
