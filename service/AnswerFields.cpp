// Checked reading of a service's answers.
#include "AnswerFields.h"

namespace control {

AnswerObject::AnswerObject(const Json& value, std::string where) : Value(value), Where(std::move(where)) {
    if (!Value.is_object())
        throw AnswerError(Where.empty() ? std::string("ответ — не объект JSON") : "поле \"" + Where + "\" — не объект");
}

std::string AnswerObject::Name(const char* key) const { return Where.empty() ? std::string(key) : Where + "." + key; }

void AnswerObject::Wrong(const char* key, const char* expected) const {
    throw AnswerError("поле \"" + Name(key) + "\" — " + expected);
}

const Json* AnswerObject::Field(const char* key, bool required) const {
    auto it = Value.find(key);
    if (it == Value.end()) {
        if (required) throw AnswerError("нет поля \"" + Name(key) + "\"");
        return nullptr;
    }
    return &*it;
}

bool AnswerObject::Bool(const char* key) const {
    const Json* field = Field(key, true);
    if (!field->is_boolean()) Wrong(key, "не true/false");
    return field->get<bool>();
}

bool AnswerObject::Bool(const char* key, bool fallback) const { return Has(key) ? Bool(key) : fallback; }

std::int64_t AnswerObject::Whole(const char* key, std::int64_t low, std::int64_t high) const {
    const Json* field = Field(key, true);
    if (!field->is_number_integer()) Wrong(key, "не целое число");
    // An unsigned value above INT64_MAX would read as negative; it is out of every range here.
    if (field->is_number_unsigned() && field->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        Wrong(key, "вне допустимых значений");
    const std::int64_t value = field->get<std::int64_t>();
    if (value < low || value > high) Wrong(key, "вне допустимых значений");
    return value;
}

std::int64_t AnswerObject::Whole(const char* key, std::int64_t low, std::int64_t high, std::int64_t fallback) const {
    return Has(key) ? Whole(key, low, high) : fallback;
}

double AnswerObject::Number(const char* key, double low, double high, double fallback) const {
    const Json* field = Field(key, false);
    if (!field) return fallback;
    if (!field->is_number()) Wrong(key, "не число");
    const double value = field->get<double>();
    if (!(value >= low && value <= high)) Wrong(key, "вне допустимых значений");
    return value;
}

std::string AnswerObject::Text(const char* key, std::size_t maxBytes) const {
    const Json* field = Field(key, true);
    if (!field->is_string()) Wrong(key, "не текст");
    const std::string& text = field->get_ref<const std::string&>();
    if (text.size() > maxBytes) Wrong(key, "слишком длинное");
    return text;
}

std::string AnswerObject::Text(const char* key, std::size_t maxBytes, const std::string& fallback) const {
    return Has(key) ? Text(key, maxBytes) : fallback;
}

const Json& AnswerObject::Array(const char* key, std::size_t maxItems) const {
    const Json* field = Field(key, true);
    if (!field->is_array()) Wrong(key, "не список");
    if (field->size() > maxItems) Wrong(key, "слишком длинный список");
    return *field;
}

AnswerObject AnswerObject::Object(const char* key) const {
    const Json* field = Field(key, true);
    if (!field->is_object()) Wrong(key, "не объект");
    return AnswerObject(*field, Name(key));
}

AnswerObject AnswerObject::Item(const Json& array, std::size_t index, const std::string& arrayName) {
    return AnswerObject(array.at(index), arrayName + "[" + std::to_string(index) + "]");
}

}  // namespace control
