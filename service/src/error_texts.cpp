/*
 * Swaps the English text of a JSON error answer for its Russian form just before the answer goes
 * out. The request's language and the status are tested first, then the body's shape, then the
 * table; whichever test fails leaves the answer untouched.
 */
#include "error_texts.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace tavrin::service {
namespace {

// The keys must equal the English messages byte for byte: a message reworded where it is produced,
// but not here, stays English.
constexpr std::pair<std::string_view, std::string_view> kRussian[] = {
    {"invalid e-mail address", "Неверный адрес электронной почты"},
    {"code must be six digits", "Код состоит из шести цифр"},
    {"code expired, request a new one", "Срок действия кода истёк, запросите новый"},
    {"too many attempts, request a new code", "Слишком много попыток, запросите новый код"},
    {"wrong code", "Неверный код"},
    {"wrong e-mail or password", "Неверный адрес или пароль"},
    {"password must be at least 8 characters", "Пароль должен быть не короче 8 символов"},
    {"password is too long", "Пароль слишком длинный"},
    {"current password required", "Введите текущий пароль"},
    {"current password is wrong", "Текущий пароль неверен"},
    {"term is empty", "Слово пустое"},
    {"term is longer than 64 characters", "Слово длиннее 64 символов"},
    {"term contains control characters", "В слове есть управляющие символы"},
    {"dictionary is full", "Словарь заполнен"},
    {"term already in dictionary", "Это слово уже есть в словаре"},
    {"term not in dictionary", "Этого слова нет в словаре"},
    {"ticket not found", "Обращение не найдено"},
    {"ticket is closed", "Обращение закрыто"},
    {"subject and body are required", "Укажите тему и текст"},
    {"subject is longer than 200 characters", "Тема длиннее 200 символов"},
    {"body is longer than 10000 characters", "Текст длиннее 10000 символов"},
    {"reply is empty", "Ответ пустой"},
    {"reply is longer than 10000 characters", "Ответ длиннее 10000 символов"},
};

}  // namespace

// The views returned point at string literals, so they stay valid for the whole run.
std::optional<std::string_view> russian_error(std::string_view english) {
  for (const auto& [en, ru] : kRussian)
    if (en == english) return ru;
  return std::nullopt;
}

void localize_error(const httplib::Request& req, httplib::Response& res) {
  // Just the start of the header counts: "ru-RU,ru;q=0.9" passes, "en,ru" does not. A missing
  // header reads as empty and keeps English.
  if (res.status < 400 || !req.get_header_value("Accept-Language").starts_with("ru")) return;
  // Without exceptions a body that is not JSON parses to a discarded value, which is no object and
  // so returns below.
  auto body = nlohmann::json::parse(res.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return;
  auto ru = russian_error(body["error"].get<std::string>());
  if (!ru) return;
  body["error"] = std::string(*ru);
  // The whole object is written back, so its other members survive.
  res.set_content(body.dump(), "application/json");
  // The library has sized the answer before this runs.
  res.headers.erase("Content-Length");
  // set_header adds a field rather than replacing one, hence the erase before it. The size is in
  // bytes, which the Cyrillic text changes.
  res.set_header("Content-Length", std::to_string(res.body.size()));
}

}  // namespace tavrin::service
