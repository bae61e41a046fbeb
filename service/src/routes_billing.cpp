// Billing: the plans and their allowances, the account's quota, checkout and
// pay-as-you-go.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "service_impl.h"

namespace tavrin::service {
namespace {

// Allowances are in seconds: free has 30 minutes a month and 10 a day, and the other plans have no
// daily limit. The free plan must stay first, because plan_for falls back to the first entry.
constexpr Plan kPlans[] = {
    {"free", 1800, 600, 1},
    {"lite", 36000, std::nullopt, 2},
    {"pro", 108000, std::nullopt, 3},
    {"ultra", 360000, std::nullopt, 5},
};

struct Prices {
  std::string_view key;
  std::int64_t kopeks;
};
// Amounts are in kopeks, so 29900 is 299 rubles. The keys are those checkout accepts and differ
// from the plan keys: "lite_monthly", not "lite".
constexpr Prices kPrices[] = {
    {"lite_monthly", 29900},
    {"pro_monthly", 69900},
    {"ultra_monthly", 149900},
};
constexpr std::int64_t kPaygKopeksPerMinute = 150;
// At 150 kopeks a minute, the cap is reached after about 667 minutes beyond the allowance.
constexpr std::int64_t kPaygMonthlyCapKopeks = 100000;

// Start of the UTC calendar month that holds ms: any moment in March gives 1 March, 00:00:00.
// timegm reads the fields as UTC, matching gmtime_r; mktime would shift the result by the local
// zone.
std::int64_t month_start_ms(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

}  // namespace

// An unknown key gets the free plan's limits. The reference points into the constant table and
// stays valid for the whole run.
const Plan& plan_for(std::string_view key) {
  for (const auto& p : kPlans)
    if (p.key == key) return p;
  return kPlans[0];
}

void Service::Impl::billing_routes() {
  svr.Get("/billing/status",
          authed([this](const httplib::Request& req, const Account& a, httplib::Response&) {
            // Only the start of the header counts: "ru-RU,ru;q=0.9" selects Russian, "en,ru"
            // doesn't.
            return billing_status(a, req.get_header_value("Accept-Language").starts_with("ru"));
          }));
  svr.Post(session_route("POST", "/billing/payg/toggle"),
           authed([this](const httplib::Request& req, const Account& a,
                         httplib::Response&) -> Checked<json> {
             auto body = body_of(req);
             if (!body) return std::unexpected(body.error());
             auto it = body->find("enabled");
             // Only a JSON true or false is accepted; 1 or "true" gives 400, and get<bool> below
             // relies on that.
             if (it == body->end() || !it->is_boolean())
               return fail(400, "field 'enabled' must be a boolean");
             if (a.plan == "free" && !a.legacy_unlimited)
               return fail(409, "pay-as-you-go is not available on the free plan");
             if (auto st = store->set_payg(a.id, it->get<bool>()); !st)
               return fail(500, st.error());
             return json{{"enabled", it->get<bool>()}};
           }));
  svr.Post(session_route("POST", "/billing/checkout"),
           authed([this](const httplib::Request& req, const Account&,
                         httplib::Response&) -> Checked<json> {
             auto body = body_of(req);
             if (!body) return std::unexpected(body.error());
             auto plan = string_field(*body, "plan");
             if (!plan) return std::unexpected(plan.error());
             // The plan goes into the URL only after it has matched a key of the table, so it
             // needs no escaping there.
             for (const auto& p : kPrices) {
               if (p.key == *plan) {
                 return json{{"redirectUrl", "https://pay.tavrin.example/checkout?plan=" + *plan +
                                                 "&order=" + random_hex(8)}};
               }
             }
             return fail(400, "unknown plan '" + *plan + "'");
           }));
  svr.Get("/api/quota/preflight",
          authed([this](const httplib::Request&, const Account& a, httplib::Response&) {
            return Checked<json>(json{{"concurrent_cap", plan_for(a.plan).parallel_cap},
                                      {"concurrent_used", inflight_of(a.id)}});
          }));
}

Checked<Service::Impl::Quota> Service::Impl::quota_of(const Account& a) {
  std::int64_t now = now_ms();
  auto month = store->usage_since(a.id, month_start_ms(now));
  // Unix time counts 86400000 ms to every day, so dropping the remainder gives the last UTC
  // midnight.
  auto day = store->usage_since(a.id, now - now % 86400000);
  if (!month || !day) return fail(500, month ? day.error() : month.error());
  Quota q{*month, *day, 0};
  const Plan& plan = plan_for(a.plan);
  if (a.plan != "free" && *month > plan.monthly_seconds) {
    // Usage beyond the allowance is charged by the fraction of a minute and rounded to a whole
    // kopek, up to the cap. On lite, 36090 seconds are 90 over, or 1.5 minutes, which makes 225
    // kopeks. The sum follows from usage alone, whether or not payg_enabled is set.
    double over_min = (*month - plan.monthly_seconds) / 60.0;
    q.payg_kopeks = std::min<std::int64_t>(
        kPaygMonthlyCapKopeks, static_cast<std::int64_t>(over_min * kPaygKopeksPerMinute + 0.5));
  }
  return q;
}

// `russian`: the quota line in Russian (the client's Accept-Language), else English.
Checked<json> Service::Impl::billing_status(const Account& a, bool russian) {
  auto q = quota_of(a);
  if (!q) return std::unexpected(q.error());
  const Plan& plan = plan_for(a.plan);
  // Cyrillic letters take two bytes each, so the Russian line fills about 70 of these bytes.
  // snprintf would cut a much longer wording short, perhaps inside a letter.
  char human[128];
  std::snprintf(
      human, sizeof human,
      russian ? "Использовано %.0f из %.0f мин в этом месяце" : "%.0f of %.0f min used this month",
      q->month / 60.0, plan.monthly_seconds / 60.0);
  // Accounts with legacy_unlimited report a monthly allowance of 0 and an empty text; within_quota
  // lets them through before it looks at usage.
  json quota{{"used_audio_seconds", q->month},
             {"monthly_audio_seconds", a.legacy_unlimited ? 0.0 : plan.monthly_seconds},
             {"daily_used_audio_seconds", q->day},
             {"daily_audio_seconds", nullptr},
             {"quota_human", a.legacy_unlimited ? "" : human},
             {"parallel_cap", plan.parallel_cap}};
  // The field stays null for a plan without a daily limit, so clients always find the key.
  if (plan.daily_seconds && !a.legacy_unlimited) quota["daily_audio_seconds"] = *plan.daily_seconds;
  json prices = json::object();
  for (const auto& p : kPrices) prices[std::string(p.key)] = p.kopeks;
  return json{{"plan", a.plan},
              {"legacy_unlimited", a.legacy_unlimited},
              {"active_until", a.active_until_ms ? json(iso_time(*a.active_until_ms)) : json()},
              {"quota", quota},
              {"prices", prices},
              {"payg",
               {{"available", a.plan != "free"},
                {"enabled", a.payg_enabled},
                {"kopeks_per_minute", kPaygKopeksPerMinute},
                {"used_kopeks_this_month", q->payg_kopeks},
                {"monthly_cap_kopeks", kPaygMonthlyCapKopeks}}}};
}

// Whether one more final transcription fits the account's allowance.
Checked<bool> Service::Impl::within_quota(const Account& a) {
  // Returns before any usage is read, so a failing store can't stop these accounts here.
  if (a.legacy_unlimited) return true;
  auto q = quota_of(a);
  if (!q) return std::unexpected(q.error());
  const Plan& plan = plan_for(a.plan);
  // A spent day refuses even when the month has time left: free stops at 600 seconds in a day with
  // 1200 of its 1800 unused.
  if (plan.daily_seconds && q->day >= *plan.daily_seconds) return false;
  // Only past usage is compared, not the length of the next recording: at 1799 of 1800 seconds one
  // more is still let through.
  if (q->month < plan.monthly_seconds) return true;
  // Reached once the month is used up. A paid plan goes on only with pay-as-you-go enabled, and
  // stops when the charge reaches 100000 kopeks.
  return a.plan != "free" && a.payg_enabled && q->payg_kopeks < kPaygMonthlyCapKopeks;
}

}  // namespace tavrin::service
