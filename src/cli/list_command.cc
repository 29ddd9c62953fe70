// `tolvenar list`: the projects, collections or assets the signed-in user
// can see, as an aligned table or a JSON array. Results go to standard
// output; counts and notes go to standard error, so that the table or the
// JSON can be piped on its own.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/catalogue.h"
#include "api/listings.h"
#include "auth/credentials.h"
#include "cli/command_support.h"
#include "cli/frontends.h"
#include "cli/list_output.h"
#include "cli/print.h"
#include "core/context.h"
#include "core/text.h"

namespace tv::cli {
namespace {

// Ends with the "Flags:" heading because the flag set's own list is printed straight after it.
constexpr const char* kListUsage =
    "Usage: tolvenar list --projects | --collections | --assets [flags]\n"
    "\n"
    "List projects, collections, or assets \u2014 with their UUIDs \u2014 from the\n"
    "connected Tolvenar server. Requires 'tolvenar auth login' first.\n"
    "\n"
    "  tolvenar list --projects                       all projects you belong to\n"
    "  tolvenar list --collections                    all collections you can read\n"
    "  tolvenar list --collections --project <uuid>   one project's collections\n"
    "  tolvenar list --assets                         all assets you can read (first page)\n"
    "  tolvenar list --assets --collection <uuid>     one collection's assets\n"
    "  tolvenar list --assets --all                   follow pagination to the end\n"
    "  tolvenar list --projects --json                raw JSON instead of a table\n"
    "\n"
    "Flags:\n";

// "-" for an empty cell.
std::string Cell(const std::string& v) { return v.empty() ? "-" : v; }

// Only 1 takes the singular, so a count of 0 reads "0 assets".
const char* Plural(size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// Gets its data through `fetch`, so it knows neither server nor token. JSON is handled before the
// test for emptiness: an empty result still prints an array on `out`, and no count is written.
Status executeListProjects(FILE* out, FILE* notes, bool as_json,
                           const std::function<Result<std::vector<api::Project>>()>& fetch) {
  TV_ASSIGN_OR_RETURN(std::vector<api::Project> projects, fetch());
  if (as_json) return printJSON(out, projects);
  if (projects.empty()) {
    std::fputs("No projects.\n", notes);
    return Ok();
  }
  std::vector<std::vector<std::string>> rows;
  for (const api::Project& p : projects) rows.push_back({p.id, Cell(p.name), Cell(p.root_collection_id)});
  printTable(out, {"PROJECT UUID", "NAME", "ROOT COLLECTION UUID"}, rows);
  printTo(notes, "{} {}.\n", projects.size(), Plural(projects.size(), "project", "projects"));
  return Ok();
}

Status executeListCollections(FILE* out, FILE* notes, bool as_json, const std::string& project,
                              const std::function<Result<std::vector<api::Collection>>()>& fetch) {
  TV_ASSIGN_OR_RETURN(std::vector<api::Collection> all, fetch());
  std::vector<api::Collection> kept;
  for (api::Collection& c : all) {
    // The project filter is applied here, on the whole answer, because the fetch takes no project.
    // It runs before either output form, so array, table and count agree: owners p1, p2, p1 with
    // project p1 keep two. IDs are compared as exact text.
    if (project.empty() || c.owner_project_id == project) kept.push_back(std::move(c));
  }
  if (as_json) return printJSON(out, kept);
  if (kept.empty()) {
    std::fputs("No collections.\n", notes);
    return Ok();
  }
  std::vector<std::vector<std::string>> rows;
  for (const api::Collection& c : kept) {
    rows.push_back({c.id, Cell(c.title), Cell(c.owner_project_id), Cell(c.parent_id)});
  }
  printTable(out, {"COLLECTION UUID", "TITLE", "OWNER PROJECT", "PARENT"}, rows);
  printTo(notes, "{} {}.\n", kept.size(), Plural(kept.size(), "collection", "collections"));
  return Ok();
}

// Gathers all wanted pages before it prints, so a failure on a later page leaves no partial table
// or array on `out`.
Status executeListAssets(FILE* out, FILE* notes, bool as_json, const AssetPageFetch& fetch, int64_t limit, bool all) {
  TV_ASSIGN_OR_RETURN(CollectedAssets got, collectAssets(fetch, limit, all));
  if (as_json) {
    TV_RETURN_IF_ERROR(printJSON(out, got.entries));
    // Written to `notes`, which leaves `out` holding the array alone, and only after the array was
    // encoded.
    if (got.more) std::fputs("note: more assets available \u2014 rerun with --all or a higher --limit\n", notes);
    return Ok();
  }
  // An empty result with `more` set is not "No assets.": it goes on to print the header line, "0
  // assets shown." and the hint that there is more.
  if (got.entries.empty() && !got.more) {
    std::fputs("No assets.\n", notes);
    return Ok();
  }
  std::vector<std::vector<std::string>> rows;
  for (const api::CollectionAssetEntry& a : got.entries) {
    rows.push_back({a.id, Cell(a.title), Cell(a.record_type), Cell(a.updated_at)});
  }
  printTable(out, {"ASSET UUID", "TITLE", "RECORD TYPE", "UPDATED"}, rows);
  printTo(notes, "{} {} shown.\n", got.entries.size(), Plural(got.entries.size(), "asset", "assets"));
  if (got.more) std::fputs("More available \u2014 rerun with --all or a higher --limit.\n", notes);
  return Ok();
}

}  // namespace

// Checks the words in order of cost: flag syntax, leftover words, the selector, flag combinations,
// and only then credentials and the network. Misuse found in this function gives status 2, a
// failed sign-in check 1, and a listing error whatever failWith returns.
int runListCommand(const std::vector<std::string>& args) {
  FlagSet flags("list", ErrorHandling::kContinue);
  bool projects = false, collections = false, assets = false, as_json = false, all = false;
  std::string project, collection, server;
  // Zero stands for "no limit" throughout, so "--limit 0" acts as if the flag had been left out.
  int64_t limit = 0;
  flags.Bool(&projects, "projects", false, "List projects you are a member of");
  flags.Bool(&collections, "collections", false, "List collections you can read");
  flags.Bool(&assets, "assets", false, "List assets you can read");
  flags.String(&project, "project", "", "With --collections: only this project's collections (UUID)");
  flags.String(&collection, "collection", "", "With --assets: only this collection's assets (UUID)");
  flags.Bool(&as_json, "json", false, "Emit a JSON array instead of a table");
  flags.Int64(&limit, "limit", 0, "With --assets: stop after N assets (default: one server page)");
  flags.Bool(&all, "all", false, "With --assets: follow pagination to the end");
  flags.String(&server, "server", "", "Base URL of the Tolvenar backend (default: stored at login)");
  // Serves two callers: the flag set, for its help, and the selector check below, which prints the
  // whole usage after its error line.
  auto usage = [&flags] {
    std::fputs(kListUsage, stderr);
    flags.PrintDefaults();
  };
  flags.SetUsage(usage);
  // A value here is a finished exit status, and the command ends with it; without one, parsing
  // succeeded and the checks go on.
  if (auto exit = parseCommandFlags(flags, args)) return *exit;

  if (flags.NArg() > 0) {
    printTo(stderr, "error: unexpected argument {}: list takes selector flags; run 'tolvenar list --help'\n",
            Quote(flags.Args()[0]));
    return 2;
  }
  // Each flag counts as 0 or 1, so the sum is the number of selectors given: none makes 0,
  // --projects with --assets makes 2, and both are refused. The final else of the dispatch below
  // relies on this to mean --assets.
  if (int(projects) + int(collections) + int(assets) != 1) {
    std::fputs("error: pick exactly one of --projects, --collections, --assets\n", stderr);
    usage();
    return 2;
  }
  // The first rule that matches supplies the only message. The order matters for a negative limit:
  // "--projects --limit -5" is told that the flag belongs to --assets, and "--assets --limit -5"
  // that it must be positive.
  const char* misuse = nullptr;
  if (!project.empty() && !collections) {
    misuse = "--project only applies to --collections";
  } else if (!collection.empty() && !assets) {
    misuse = "--collection only applies to --assets";
  } else if ((limit != 0 || all) && !assets) {
    misuse = "--limit/--all only apply to --assets";
  } else if (limit < 0) {
    misuse = "--limit must be positive";
  } else if (limit != 0 && all) {
    misuse = "--limit and --all are mutually exclusive";
  }
  if (misuse != nullptr) {
    printTo(stderr, "error: {}\n", misuse);
    return 2;
  }

  auto loaded = auth::LoadAndRefreshCredentials(Context());
  if (!loaded) {
    printAuthError(loaded.error());
    return 1;
  }
  // Without --server the string is still empty here, so the loaded credentials are passed along as
  // the other source of the URL. They must have been tested first, as the token is read from them
  // next.
  const std::string base = dataServerURL(server, loaded);
  const std::string token = loaded->access_token;

  Status st;
  if (projects) {
    st = executeListProjects(stdout, stderr, as_json, [&] { return api::GetProjects(platformCall(), base, token); });
  } else if (collections) {
    st = executeListCollections(stdout, stderr, as_json, project,
                                [&] { return api::GetCollections(platformCall(), base, token); });
  } else {
    // Runs once per page, with an empty cursor for the first, and evaluates platformCall() anew
    // each time. With --collection it reads that collection's listing, otherwise a search with an
    // empty query. The same `limit` also goes to collectAssets, which trims the total itself and
    // so does not depend on the server's page size.
    AssetPageFetch fetch = [&](const std::string& cursor) {
      if (!collection.empty()) {
        return api::ListCollectionAssetsPage(platformCall(), base, token, collection, cursor, limit, "", "").result;
      }
      return api::SearchAssetsPage(platformCall(), base, token, "", cursor, limit, "", "").result;
    };
    st = executeListAssets(stdout, stderr, as_json, fetch, limit, all);
  }
  if (!st) return failWith(st.error());
  return 0;
}

}  // namespace tv::cli
