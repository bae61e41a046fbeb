/*
 * Checks how links among program arguments are recognised, held back until start and then sent to
 * the app as events. offer filters a batch of arguments and queues or sends its links, and start
 * releases the queue. The service adds the configured schemes, offers the launch arguments in
 * on_build and answers get_current with them.
 */
#include "platform/framework/link_delivery.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_app.h"

namespace tavrin {
namespace {

using Strings = std::vector<std::string>;

TEST(LinkDelivery, OnlyArgumentsOfOurSchemesAreLinksWhateverTheirLetterCase) {
  platform::LinkDelivery links(Strings{"tavrin"});
  const Strings args = {"--flag", "tavrin://auth?x",    "TaVrIn:x", "tavrinx://auth",
                        "tavrin", "https://tavrin.app", ":tavrin",  "tavrin:"};
  EXPECT_EQ(links.links_among(args), (Strings{"tavrin://auth?x", "TaVrIn:x", "tavrin:"}));
}

TEST(LinkDelivery, LinksWaitForStartThenGoOutAtOnceInOrderAsJsonArrays) {
  platform::fake::FakeApp app;
  platform::LinkDelivery links(Strings{"tavrin"});
  links.offer(app, Strings{"tavrin://a", "--x", "tavrin://b"});
  links.offer(app, Strings{"nothing"});
  links.offer(app, Strings{"tavrin://c\"\n"});
  EXPECT_TRUE(app.events().empty());
  links.start(app);
  links.offer(app, Strings{"tavrin://d"});
  const auto events = app.events();
  // Four offers give three events: each offer with links keeps its own array, and the one without
  // any sends nothing.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "deep-link://new-url");
    EXPECT_EQ(e.target, "");
  }
  EXPECT_EQ(events[0].payload, R"(["tavrin://a","tavrin://b"])");
  EXPECT_EQ(events[1].payload, R"(["tavrin://c\"\n"])");
  EXPECT_EQ(events[2].payload, R"(["tavrin://d"])");
}

TEST(LinkDelivery, TheServiceTakesTheConfiguredSchemesAndAnswersTheLaunchLinks) {
  platform::FrameworkConfig config;
  config.url_schemes = {"tavrin"};
  platform::fake::FakeApp app(config);
  // Built without schemes; on_build takes them from the app's config, so it has to run before
  // get_current is asked.
  auto links = std::make_shared<platform::LinkDelivery>();
  auto service =
      platform::make_link_delivery_service(links, Strings{"tavrin://auth?token=t", "-v"});
  EXPECT_EQ(service->name(), "deep_link");
  EXPECT_EQ(service->on_build(app), std::nullopt);
  EXPECT_EQ(service->handle(app, "get_current", "{}", "main")->value(),
            R"(["tavrin://auth?token=t"])");
  EXPECT_FALSE(service->handle(app, "other", "{}", "main"));
  links->start(app);
  // Answering get_current did not use the link up: it still goes out as an event on start.
  ASSERT_EQ(app.events().size(), 1u);

  // The launch links belong to the service, not to the shared LinkDelivery, so this one answers
  // JSON null.
  auto none = platform::make_link_delivery_service(links, Strings{});
  none->on_build(app);
  EXPECT_EQ(none->handle(app, "get_current", "{}", "main")->value(), "null");
}

}  // namespace
}  // namespace tavrin
