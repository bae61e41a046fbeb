// The stand-in's error texts in the request's language: the texts a person
// reads under a form (sign-in, password, support, dictionary) have a Russian
// form, given when the request's Accept-Language starts with "ru", as the
// billing texts are. Texts without one, and every other language, stay English.
#pragma once

#include <httplib.h>

#include <optional>
#include <string_view>

namespace tavrin::service {

// The Russian form of an English error text, if it has one.
std::optional<std::string_view> russian_error(std::string_view english);

// Rewrites an error answer's {"error"} text for the request's language.
void localize_error(const httplib::Request& req, httplib::Response& res);

}  // namespace tavrin::service
