/*
 * Looks texts up by key and language column. langIndex turns a code into the column, and both
 * other functions go through it, so an unknown code reads as English in each of them.
 */
#include "texts/texts.h"

#include "common/json_writer.h"

namespace varnok {

size_t langIndex(std::string_view code) {
    for (size_t i = 0; i < languages.size(); ++i) {
        if (languages[i] == code) return i;
    }
    return kEnglish;
}

std::string_view textFor(std::string_view key, std::string_view code) {
    for (const auto& e : textCatalogue()) {
        if (e.key == key) return e.text[langIndex(code)];
    }
    return key;
}

std::string textsObject(std::string_view code) {
    const size_t li = langIndex(code);
    JsonObject obj;
    for (const auto& e : textCatalogue()) obj.emplace(std::string(e.key), std::string(e.text[li]));
    // Carries the language actually used: code "xx" yields "en" here.
    obj.emplace("lang", std::string(languages[li]));
    return toJson(obj);
}

}  // namespace varnok
