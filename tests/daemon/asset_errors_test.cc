// The asset executor's status tables and the classifier that puts the
// policy refusals before them.

#include "daemon/asset_errors.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/errors.h"
#include "api/policy.h"
#include "core/codes.h"

namespace tv::daemon {
namespace {

// The name appears only in failure output. It tells which table a loop had reached, since the
// checks themselves run over an index.
struct NamedTable {
  const char* name;
  StatusTable table;
};

// Order matters: column i of a row is compared with entry i here. Adding a table means adding one
// code to each row as well, otherwise the size check stops the test at the first row.
const NamedTable kTables[] = {
    {"relationship", relationshipErrCode},          {"delete relationship", deleteRelationshipErrCode},
    {"collection assets", collectionAssetsErrCode}, {"search assets", searchAssetsErrCode},
    {"trash restore", trashRestoreErrCode},         {"asset sidebar", assetSidebarErrCode},
    {"console write", consoleWriteErrCode},
};

// One row per status; one column per table, in the order of kTables.
struct Row {
  int status;
  std::vector<std::string> codes;
};

// The statuses sit on both sides of each edge. For console writes 299 has no code, 300 to 399 give
// the network code and 400 is invalid input again. 404 is where the tables differ most: a search
// has no code for it, while the others name what was not found or, for console writes, report the
// action as unavailable.
TEST(AssetErrCodes, EveryTableMapsExactlyItsStatuses) {
  const std::string none;
  const std::string bad = codes::kInvalidInput;
  const std::string denied = codes::kPermissionDenied;
  const std::string unavailable = codes::kConsoleActionUnavailable;
  const std::vector<Row> rows = {
      {0, {none, none, none, none, none, none, none}},
      {200, {none, none, none, none, none, none, none}},
      {204, {none, none, none, none, none, none, none}},
      {299, {none, none, none, none, none, none, none}},
      {300, {none, none, none, none, none, none, codes::kNetwork}},
      {302, {none, none, none, none, none, none, codes::kNetwork}},
      {399, {none, none, none, none, none, none, codes::kNetwork}},
      {400, {bad, bad, bad, bad, bad, bad, bad}},
      {401, {none, none, none, none, none, none, codes::kAuthReauthRequired}},
      {402, {none, none, none, none, none, none, none}},
      {403, {denied, denied, denied, denied, denied, denied, denied}},
      {404,
       {codes::kAssetNotFound, codes::kRelationshipNotFound, codes::kCollectionNotFound, none,
        codes::kTrashEntryNotFound, codes::kAssetNotFound, unavailable}},
      {405, {none, none, none, none, none, none, none}},
      {409, {codes::kRelationshipExists, none, none, none, none, none, codes::kConsoleActionConflict}},
      {410, {none, none, none, none, none, none, unavailable}},
      {422, {none, none, none, none, none, none, none}},
      {429, {none, none, none, none, none, none, none}},
      {500, {none, none, none, none, none, none, none}},
      {503, {none, none, none, none, none, none, none}},
      {-1, {none, none, none, none, none, none, none}},
  };
  for (const Row& row : rows) {
    // A fatal check, because the inner loop indexes row.codes by table number and would read past
    // the end of a short row.
    ASSERT_EQ(row.codes.size(), std::size(kTables));
    for (size_t i = 0; i < std::size(kTables); ++i) {
      EXPECT_EQ(kTables[i].table(row.status), row.codes[i]) << kTables[i].name << " table, status " << row.status;
    }
  }
}

// The status argument is passed separately from the error, so it can disagree with the 403 inside
// it. The refusal must win even for 404 and 500, and for 0, which is what httpStatusOf gives when
// no HTTP answer exists.
TEST(ConsoleErrCode, PolicyRefusalWinsOverEveryStatus) {
  Error terms = *api::TermsGateError("https://p.example", 403, R"({"code":"terms_acceptance_required"})");
  Error feature =
      *api::FeatureGateError(403, R"({"detail":"This feature is not enabled for your organization. Ask."})");
  // Two layers of wrapping prove that the classifier searches the whole chain and not just the
  // outermost error.
  Error wrapped_terms = Wrap(Wrap(terms, "list trash"), "outer");
  for (const NamedTable& t : kTables) {
    for (int status : {0, 403, 404, 500}) {
      EXPECT_EQ(consoleErrCode(wrapped_terms, status, t.table), codes::kTermsAcceptanceRequired) << t.name;
      EXPECT_EQ(consoleErrCode(feature, status, t.table), codes::kOrganizationFeatureRequired) << t.name;
    }
  }
}

// The same plain error with status 404 gets a code from one table and none from another, so the
// result comes from the table alone.
TEST(ConsoleErrCode, WithoutRefusalTheTableDecides) {
  Error plain("boom");
  EXPECT_EQ(consoleErrCode(plain, 404, collectionAssetsErrCode), codes::kCollectionNotFound);
  EXPECT_EQ(consoleErrCode(plain, 404, searchAssetsErrCode), "");
  EXPECT_EQ(consoleErrCode(plain, 0, consoleWriteErrCode), "");
}

TEST(CodedFailure, KeepsTheWholeTextAndTheChain) {
  Error http = Error::Make<api::HTTPStatusError>("create relationship", 409, R"({"detail":"exists"})");
  Error err = Wrap(http, "relationship");
  // The status is dug out of the wrapped error, and the table lookup below depends on it: 409
  // becomes the relationship-exists code.
  ASSERT_EQ(httpStatusOf(err), 409);
  auto coded = codedFailure(err, httpStatusOf(err), relationshipErrCode);
  ASSERT_TRUE(coded.has_value());
  const auto* c = As<CodedError>(*coded);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code(), codes::kRelationshipExists);
  // The message is the full wrapped text, including the context added by Wrap, and the HTTP error
  // stays reachable below the code.
  EXPECT_EQ(c->message(), err.Message());
  EXPECT_NE(As<api::HTTPStatusError>(*coded), nullptr);

  // The relationship table has no code for 500, so codedFailure yields nothing and the caller has
  // to go on with its own error.
  Error server = Error::Make<api::HTTPStatusError>("create relationship", 500, "oops");
  EXPECT_FALSE(codedFailure(server, httpStatusOf(server), relationshipErrCode).has_value());
  EXPECT_EQ(httpStatusOf(Error("no answer")), 0);
}

}  // namespace
}  // namespace tv::daemon
