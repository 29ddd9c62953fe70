#include "api/console_tables.h"

namespace tv::api {

namespace {

std::string ChatThreadsPath(std::string_view) { return "/api/chat/threads/"; }

std::string ChatTurnPath(std::string_view thread) {
  return "/api/chat/threads/" + std::string(thread) + "/messages/";
}

}  // namespace

const ConsoleChatRoutes& consoleChatRoutes() {
  static const ConsoleChatRoutes routes{
      .threadCreate = {.method = "POST",
                       .path = &ChatThreadsPath,
                       .urlParams = {},
                       .bodyFields = {"title"},
                       .collectsEventStream = false},
      .turn = {.method = "POST",
               .path = &ChatTurnPath,
               .urlParams = {"pk"},
               .bodyFields = {"content"},
               .collectsEventStream = true},
  };
  return routes;
}

const std::regex& chatThreadIDPattern() {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return re;
}

const std::regex& summaryAssetIDPattern() {
  static const std::regex re("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$", std::regex::ECMAScript | std::regex::icase);
  return re;
}

}  // namespace tv::api
