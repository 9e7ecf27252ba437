#include "server/documents/document_fields.h"

namespace lunvik::server {

std::string stringAt(const core::Map* document, std::string_view field) {
    const core::Value* v = document ? document->find(field) : nullptr;
    const std::string* s = v ? v->asString() : nullptr;
    return s ? *s : std::string();
}

std::vector<std::string> stringsAt(const core::Map* document, std::string_view field) {
    std::vector<std::string> out;
    const core::Value* v = document ? document->find(field) : nullptr;
    if (const core::Array* items = v ? v->asArray() : nullptr) {
        for (const core::Value& item : *items) {
            if (const std::string* s = item.asString()) {
                out.push_back(*s);
            }
        }
    }
    return out;
}

} // namespace lunvik::server
