/*
 * Checks Policy::Decide, which turns a request (a command, file paths, a URL or a web search) into
 * a Decision, along with the text offered for remembering that decision. Helper builders root
 * every request in a fixed project folder under a fixed home. A table then compares the full
 * Decision and, when given, the AlwaysLabel wording. Further tests check how the What text of a
 * long command is cut to 160 characters, that AlwaysMatch picks what the label promises, and how
 * detail::HostOf takes the host from a URL.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/utf8.h"
#include "permissions/decide.h"
#include "test_print.h"

namespace permissions {
namespace {

// The home is passed to Decide on every call, and relative paths are resolved against the project.
// "../.aws/credentials" therefore becomes /home/user/.aws/credentials.
const std::string kHome = "/home/user";
const std::string kProject = "/home/user/proj";

Request Cmd(std::string command) {
  Request r;
  r.Dir = kProject;
  r.Command = std::move(command);
  return r;
}

// A read of a single path. Write and Delete are left at their defaults.
Request Read(std::string path) {
  Request r;
  r.Dir = kProject;
  r.Paths = {std::move(path)};
  return r;
}

// The same request as Read with Write set. The rows expect the edit key to be the folder holding
// the file.
Request Edit(std::string path) {
  Request r = Read(std::move(path));
  r.Write = true;
  return r;
}

// Actions overrides the level of each named action. Each Always rule pairs an action with a
// remembered match, either a key, a folder or an exact command.
Policy WithLevels(std::map<std::string, Level> levels, std::vector<AlwaysRule> always = {}) {
  Policy p;
  p.Actions = std::move(levels);
  p.Always = std::move(always);
  return p;
}

// The whole Decision is compared. The label is checked only when it is non-empty, because some
// rows need only the decision.
struct DecideCase {
  const char* name;
  Policy policy;
  Request request;
  Decision want;
  std::string label;  // checked when not empty
};

// Built by a function rather than a constant table because the temporary-folder row needs
// base::TempDir() at run time. A Decision reads, in order: level, action, reason, the What text,
// the key, the normalised command and the program list. When both a delete flag and a command
// apply, the row with a blocking delete level expects "block" with the folder key. With default
// levels the push action, which ranks higher, wins at "ask".
std::vector<DecideCase> Cases() {
  const std::string tmp_file = base::TempDir() + "/scratch/x.txt";
  return {
      {"git push asks", {}, Cmd("git push origin main"),
       {"ask", "push", "pushes code", "run git push origin main", "git push", "git push origin main", {"git push"}},
       "Don't ask again for any git push command"},
      {"two programs remember the exact command", {}, Cmd("npm install && git push"),
       {"ask", "push", "pushes code", "run npm install && git push", "git push", "npm install && git push",
        {"npm install", "git push"}},
       "Don't ask again for this exact command (npm install, git push)"},
      {"exact command rule", WithLevels({}, {{"push", "npm install && git push"}}), Cmd("npm install &&  git push"),
       {"allow", "push", "pushes code", "run npm install && git push", "git push", "npm install && git push",
        {"npm install", "git push"}},
       ""},
      {"exact command rule written with other spacing", WithLevels({}, {{"push", "npm install  &&  git push"}}),
       Cmd("npm install && git push"),
       {"allow", "push", "pushes code", "run npm install && git push", "git push", "npm install && git push",
        {"npm install", "git push"}},
       ""},
      {"key rule ignores case", WithLevels({{"internet", "ask"}}, {{"internet", "CURL"}}), Cmd("curl https://x.test"),
       {"allow", "internet", "uses the internet", "run curl https://x.test", "curl", "curl https://x.test", {"curl"}},
       ""},
      {"blocked folder", {}, Read("/home/user/.ssh/id_rsa"),
       {"block", "", "is in a blocked folder (/home/user/.ssh)", "/home/user/.ssh/id_rsa", "", "", {}}, ""},
      {"dot-dot climbs into a blocked folder", {}, Read("../.aws/credentials"),
       {"block", "", "is in a blocked folder (/home/user/.aws)", "/home/user/.aws/credentials", "", "", {}}, ""},
      {"system folder", {}, Read("../../../etc/shadow"),
       {"block", "", "is in a blocked folder (/etc)", "/etc/shadow", "", "", {}}, ""},
      {"outside the folders", {}, Read("/srv/data/x.csv"),
       {"block", "", "is outside the folders agents may use", "/srv/data/x.csv", "", "", {}}, ""},
      {"prefix is not containment", {}, Read("/home/user/.sshkeys/a"),
       {"allow", "", "", "read /home/user/.sshkeys/a", "", "", {}}, ""},
      {"folders are case sensitive", {}, Read("/home/User/a"),
       {"block", "", "is outside the folders agents may use", "/home/User/a", "", "", {}}, ""},
      {"temporary folder", {}, Read(tmp_file), {"allow", "", "", "read " + tmp_file, "", "", {}}, ""},
      {"empty folders list leaves the temporary folder", [] { Policy p; p.Folders = std::vector<std::string>{}; return p; }(),
       Read("/home/user/proj/a"),
       {"block", "", "is outside the folders agents may use", "/home/user/proj/a", "", "", {}}, ""},
      {"command host is the program", WithLevels({{"internet", "ask"}}), Cmd("curl https://Example.COM:8443/x"),
       {"ask", "internet", "uses the internet", "run curl https://Example.COM:8443/x", "curl",
        "curl https://Example.COM:8443/x", {"curl"}},
       "Don't ask again for any curl command"},
      {"URL host lower-cased without port", WithLevels({{"internet", "ask"}}),
       [] { Request r; r.URL = "https://Example.COM:8443/x"; return r; }(),
       {"ask", "internet", "uses the internet", "open https://Example.COM:8443/x", "example.com", "", {}},
       "Don't ask again for example.com"},
      {"search has nothing to remember", WithLevels({{"internet", "ask"}}), [] { Request r; r.Search = true; return r; }(),
       {"ask", "internet", "uses the internet", "search the web", "", "", {}},
       "Nothing to remember here: you'll be asked again next time"},
      {"edit key is the folder", WithLevels({{"edit", "ask"}}), Edit("/home/user/proj/lib/a.ts"),
       {"ask", "edit", "edits files", "edit /home/user/proj/lib/a.ts", "/home/user/proj/lib", "", {}},
       "Don't ask again to edit files in /home/user/proj/lib"},
      {"folder rule covers subfolders", WithLevels({{"edit", "ask"}}, {{"edit", "/home/user/proj"}}),
       Edit("/home/user/proj/lib/a.ts"),
       {"allow", "edit", "edits files", "edit /home/user/proj/lib/a.ts", "/home/user/proj/lib", "", {}}, ""},
      {"folder rule is case sensitive", WithLevels({{"edit", "ask"}}, {{"edit", "/home/user/Proj"}}),
       Edit("/home/user/proj/lib/a.ts"),
       {"ask", "edit", "edits files", "edit /home/user/proj/lib/a.ts", "/home/user/proj/lib", "", {}}, ""},
      {"relative path against the project", WithLevels({{"edit", "ask"}}), Edit("src/a.ts"),
       {"ask", "edit", "edits files", "edit /home/user/proj/src/a.ts", "/home/user/proj/src", "", {}}, ""},
      {"delete flag and command: strictest wins",
       WithLevels({{"delete", "block"}}),
       [] { Request r = Cmd("git push"); r.Paths = {"old"}; r.Delete = true; return r; }(),
       {"block", "delete", "deletes files", "run git push", "/home/user/proj", "git push", {"git push"}}, ""},
      {"equal levels: higher rank wins",
       {}, [] { Request r = Cmd("git push"); r.Paths = {"old"}; r.Delete = true; return r; }(),
       {"ask", "push", "pushes code", "run git push", "git push", "git push", {"git push"}}, ""},
      {"redirect note", {}, Cmd("cat a > out.txt >> log.txt"),
       {"allow", "run", "runs a command and overwrites out.txt and appends to log.txt", "run cat a > out.txt >> log.txt",
        "cat", "cat a > out.txt >> log.txt", {"cat"}},
       ""},
      {"wrapper option value", {}, Cmd("sudo -u admin rm -rf /srv"),
       {"ask", "delete", "deletes files", "run sudo -u admin rm -rf /srv", "rm", "sudo -u admin rm -rf /srv", {"rm"}},
       "Don't ask again for any rm command"},
      {"invalid level falls back to default", WithLevels({{"push", "allow"}, {"edit", "maybe"}}), Edit("a.ts"),
       {"allow", "edit", "edits files", "edit /home/user/proj/a.ts", "/home/user/proj", "", {}}, ""},
      {"nothing to decide", {}, Request{}, {"allow", "", "", "", "", "", {}},
       "Nothing to remember here: you'll be asked again next time"},
  };
}

TEST(PolicyDecide, Table) {
  for (const auto& c : Cases()) {
    // SCOPED_TRACE adds the case name to every failure inside this iteration.
    SCOPED_TRACE(c.name);
    // Decide is given the home folder, which locates the blocked folders such as /home/user/.ssh.
    Decision d = c.policy.Decide(c.request, kHome);
    EXPECT_EQ(d, c.want);
    if (!c.label.empty()) {
      EXPECT_EQ(AlwaysLabel(d), c.label);
    }
  }
}

// 200 filler characters push the deciding "rm -rf build" segment past the 160-character limit, so
// the cut must keep the segment's end in view.
TEST(PolicyDecide, LongCommandKeepsTheDecidingSegmentVisible) {
  std::string filler(200, 'a');
  Request r = Cmd("echo " + filler + " && rm -rf build");
  Decision d = Policy{}.Decide(r, kHome);
  ASSERT_EQ(d.Action, "delete");
  // 160 characters at most: the start of the command, "…", a blank, the segment.
  std::string what = d.What.substr(4);
  // Utf8Length counts code points, so the 3-byte "…" counts as one of the 160.
  EXPECT_EQ(base::Utf8Length(what), 160u);
  EXPECT_EQ(what.substr(what.size() - std::string(" rm -rf build").size()), " rm -rf build");
  EXPECT_NE(what.find("… rm -rf build"), std::string::npos);
  // The kept start of the command must still begin with the command's own first words.
  EXPECT_EQ(what.substr(0, 10), "echo aaaaa");
}

// Here the deciding segment sits at the start and is already visible, so the text is cut only at
// its end with a trailing "…".
TEST(PolicyDecide, LongCommandWhoseSegmentIsVisibleIsCutOnce) {
  Request r = Cmd("rm -rf build && echo " + std::string(200, 'b'));
  Decision d = Policy{}.Decide(r, kHome);
  // "run " plus the 160 kept characters gives 164 code points.
  EXPECT_EQ(base::Utf8Length(d.What), 4u + 160u);
  EXPECT_EQ(d.What.substr(d.What.size() - std::string("b…").size()), "b…");
}

// AlwaysMatch remembers the whole command when more than one program is involved and the key when
// there is one. It remembers nothing when the decision has no key, as with a folder block.
TEST(AlwaysMatch, AgreesWithTheLabel) {
  Decision multi{"ask", "push", "pushes code", "", "git push", "npm i && git push", {"npm i", "git push"}};
  EXPECT_EQ(AlwaysMatch(multi), "npm i && git push");
  Decision single{"ask", "push", "pushes code", "", "git push", "git push", {"git push"}};
  EXPECT_EQ(AlwaysMatch(single), "git push");
  Decision folder_block{"block", "", "is outside", "/x", "", "", {}};
  EXPECT_EQ(AlwaysMatch(folder_block), "");
}

// Hosts come back lower-cased, with surrounding blanks, user info, port, path, query and fragment
// removed, and brackets stripped from an IPv6 address. A URL with no scheme, a protocol-relative
// URL, a mailto address, a host with a blank, or a port that is not a number all give an empty
// host.
TEST(HostOf, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Example.COM:8443/x", "example.com"},
      {"  http://user:pw@Host.test/a?b#c ", "host.test"},
      {"http://[::1]:80/", "::1"},
      {"example.com/path", ""},
      {"//example.com/x", ""},
      {"mailto:a@b.test", ""},
      {"http://bad host/", ""},
      {"http://h:port/", ""},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(detail::HostOf(url), host) << url;
}

}  // namespace
}  // namespace permissions
