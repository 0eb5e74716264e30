// The trust rule against a second local user: the folders above the install folder, access
// lists (ACLs), groups that look private but are not, and the records the launcher keeps
// in its data and cache folders. The launcher runs as a throwaway user ("victim"); another
// throwaway user ("intruder") shares a group with it. Both, and the groups, are made for
// the suite and removed after it, even when a test fails; without root the tests skip.
#include "placement/installs.h"
#include "api/api_request.h"
#include "auth/session.h"
#include "cache/image_trim.h"
#include "cache/json_cache.h"
#include "commands/settings_commands.h"
#include "commands/bootstrap.h"
#include "disk/own_files.h"
#include "disk/trust.h"
#include "launch/playtime.h"
#include "net/service_transport.h"
#include "placement/uninstall.h"
#include "launch/play_native.h"
#include "lib/setup.h"
#include "state/files.h"
#include "state/records.h"
#include "support/run_as.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"
#include "support/test_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <shadow.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_file;

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct Accounts {
    Account victim;
    Account intruder;
    std::string shared_group;  // both are members
    gid_t shared_gid = 0;
};

std::string g_suffix = std::to_string(::getpid() % 100000);
std::string g_unavailable = "not started";
std::optional<Accounts> g_accounts;

int quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

void remove_accounts() {
    for (const char* who : {"zvvictim", "zvintruder", "zvlogin"}) (void)quiet(std::string("userdel ") + who + g_suffix);
    for (const char* group : {"zvshared", "zvtwin", "zvvictim", "zvintruder"}) (void)quiet(std::string("groupdel ") + group + g_suffix);
}

class AccountsEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        if (g_accounts) remove_accounts();
        g_accounts.reset();
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new AccountsEnvironment);

std::optional<Account> look_up(const std::string& name) {
    const passwd* entry = ::getpwnam(name.c_str());
    if (!entry) return std::nullopt;
    return Account{name, entry->pw_uid, entry->pw_gid};
}

const Accounts* accounts() {
    if (g_accounts) return &*g_accounts;
    if (g_unavailable != "not started") return nullptr;
    if (::geteuid() != 0) {
        g_unavailable = "needs root to make the users";
        return nullptr;
    }
    remove_accounts();
    const std::string shared = "zvshared" + g_suffix;
    if (quiet("groupadd " + shared) != 0 || quiet("useradd -M -U -s /usr/sbin/nologin -G " + shared + " zvvictim" + g_suffix) != 0 ||
        quiet("useradd -M -U -s /usr/sbin/nologin -G " + shared + " zvintruder" + g_suffix) != 0) {
        remove_accounts();
        g_unavailable = "groupadd or useradd failed";
        return nullptr;
    }
    auto victim = look_up("zvvictim" + g_suffix);
    auto intruder = look_up("zvintruder" + g_suffix);
    const group* entry = ::getgrnam(shared.c_str());
    if (!victim || !intruder || !entry) {
        remove_accounts();
        g_unavailable = "the new users can't be looked up";
        return nullptr;
    }
    g_accounts = Accounts{*victim, *intruder, shared, entry->gr_gid};
    return &*g_accounts;
}

#define NEED_ACCOUNTS()                                                  \
    const Accounts* who = accounts();                                    \
    if (!who) GTEST_SKIP() << "no second user: " << g_unavailable;

// Runs `work` in a child process as `user`, with its groups, and gives its text.
std::string run_as(const Account& user, const std::function<std::string()>& work) {
    return testing::run_as_user(user.uid, user.gid, user.name, std::nullopt, work);
}

void own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// An access list as the kernel stores it: the owner, the owning group and others from
// `mode`, one named entry, and a mask (rwx unless given).
enum : std::uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
std::string acl_bytes(mode_t mode, std::uint16_t named_tag, std::uint32_t named_id, std::uint16_t named_perm,
                      std::uint16_t mask = 7) {
    std::string out;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        out.push_back(static_cast<char>(tag & 0xff));
        out.push_back(static_cast<char>(tag >> 8));
        out.push_back(static_cast<char>(perm & 0xff));
        out.push_back(static_cast<char>(perm >> 8));
        put32(id);
    };
    put32(2);
    entry(kUserObj, (mode >> 6) & 7, 0xffffffff);
    if (named_tag == kUser) entry(kUser, named_perm, named_id);
    entry(kGroupObj, (mode >> 3) & 7, 0xffffffff);
    if (named_tag == kGroup) entry(kGroup, named_perm, named_id);
    entry(kMask, mask, 0xffffffff);
    entry(kOther, mode & 7, 0xffffffff);
    return out;
}

// Sets an access list; false when the file system has none.
bool set_acl(const fs::path& path, const char* which, const std::string& bytes) {
    return ::setxattr(path.c_str(), which, bytes.data(), bytes.size(), 0) == 0;
}

class PathTrust : public ::testing::Test {
protected:
    PathTrust() { ::chmod(dir.path().c_str(), 0755); }
    fs::path base() const { return dir.path(); }
    TempDir dir;
};

// ---- the folders above the install folder ----------------------------------------------

// Every folder from "/" down is owned by root or the user and writable by nobody else, a
// sticky folder excepted when the next folder is root's or the user's; the refusal names
// the folder that fails and why. The install folder itself is always the victim's 0755.
TEST_F(PathTrust, EveryFolderAboveTheInstallFolderIsJudged) {
    NEED_ACCOUNTS();
    const Account& victim = who->victim;
    const Account& intruder = who->intruder;
    struct Case {
        const char* name;
        std::function<void(const fs::path& above)> plant;  // makes `above`, the folder holding "games"
        const char* failing;                               // relative to the case folder; empty: accepted
        std::string why;
    };
    const std::string acl_why = "can be changed by other users: its access list (ACL) lets user " + std::to_string(intruder.uid) + " write";
    const Case cases[] = {
        {"root's 0755", [&](const fs::path& p) { own(p, 0, 0, 0755); }, "", ""},
        {"the victim's own 0700", [&](const fs::path& p) { own(p, victim.uid, victim.gid, 0700); }, "", ""},
        {"the shared group's setgid folder 2775",
         [&](const fs::path& p) { own(p, 0, who->shared_gid, 02775); }, "above", "can be changed by other users (mode 2775)"},
        {"root's sticky 1777", [&](const fs::path& p) { own(p, 0, 0, 01777); }, "", ""},
        {"the intruder's 0755", [&](const fs::path& p) { own(p, intruder.uid, intruder.gid, 0755); }, "above", "belongs to another user"},
        {"the intruder's folder inside a sticky one",
         [&](const fs::path& p) {
             own(p.parent_path(), 0, 0, 01777);
             own(p, intruder.uid, intruder.gid, 0755);
         },
         "above", "belongs to another user and lies in a folder everyone can write to"},
        {"the victim's 0775 with its private group and an ACL letting the intruder write",
         [&](const fs::path& p) {
             own(p, victim.uid, victim.gid, 0775);
             if (!set_acl(p, "system.posix_acl_access", acl_bytes(0775, kUser, intruder.uid, 7))) GTEST_SKIP() << "no ACLs here";
         },
         "above", acl_why},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path top = base() / ("case-" + std::to_string(&c - cases));
        const fs::path above = top / "above";
        fs::create_directories(above / "games");
        own(top, 0, 0, 0755);
        c.plant(above);
        if (::testing::Test::IsSkipped()) return;
        own(above / "games", victim.uid, victim.gid, 0755);
        const fs::path root = above / "games";
        std::string expected;
        if (*c.failing) {
            expected = "The install folder " + root.string() + " can't be trusted: the folder " + (top / c.failing).string() + " " +
                       c.why + ", so other users could replace what lies in it; choose a folder of your own";
        }
        const std::string seen = run_as(victim, [&] {
            auto opened = open_install_root(root, false);
            return opened ? std::string() : opened.error().message;
        });
        EXPECT_EQ(seen, expected);
    }
}

// An install folder of root's own is no folder of a plain user's: the walk refuses it, and
// so does the rule on its own.
TEST_F(PathTrust, ARootOwnedInstallFolderIsRefusedForAPlainUser) {
    NEED_ACCOUNTS();
    const fs::path root = base() / "games";
    fs::create_directories(root);
    own(root, 0, 0, 0755);
    const std::string seen = run_as(who->victim, [&] {
        PathCheck walked = open_trusted_path(root);
        struct stat st {};
        ::stat(root.c_str(), &st);
        auto opened = open_install_root(root, false);
        return (walked ? std::string("passed") : walked.sentence()) + "\n" + distrust_reason(st).value_or("trusted") + "\n" +
               (opened ? std::string("opened") : opened.error().message);
    });
    EXPECT_EQ(seen, root.string() + " belongs to another user\nbelongs to another user\nThe install folder " + root.string() +
                        " belongs to another user; choose a folder of your own");
}

// A link anywhere on the way is refused, not followed, even to a folder that passes.
TEST_F(PathTrust, ALinkOnTheWayIsRefused) {
    NEED_ACCOUNTS();
    const fs::path real = base() / "real";
    fs::create_directories(real / "games");
    own(real / "games", who->victim.uid, who->victim.gid, 0755);
    fs::create_directory_symlink(real, base() / "link");
    const fs::path root = base() / "link" / "games";
    const std::string seen = run_as(who->victim, [&] {
        auto opened = open_install_root(root, false);
        return opened ? std::string() : opened.error().message;
    });
    EXPECT_EQ(seen, "The install folder " + root.string() + " can't be trusted: the folder " + (base() / "link").string() +
                        " is a symbolic link (only real folders are used), so other users could replace what lies in it; choose a "
                        "folder of your own");
}

// A new install folder is made only beneath folders that passed the rule: one that is
// refused is never made, not where a link on the way leads, not in a folder others can
// write (a sticky one included), nor where a default access list would let others write
// to it, nor beneath another user's folder (a folder of the user's own in it included),
// nor in root's folder (the user may write there through its group, yet it is not the
// user's own). One made in the user's own folder is made and used.
TEST_F(PathTrust, ARefusedInstallFolderIsNeverMade) {
    NEED_ACCOUNTS();
    const Account& victim = who->victim;
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& at)> prepare;  // the folder under which "new/games" is asked for
        bool accepted;
        std::string why = {};  // when given: why the folder it is to be made in is refused
    };
    const Case cases[] = {
        {"a link on the way",
         [&](const fs::path& at) {
             fs::create_directories(at / "real");
             own(at / "real", victim.uid, victim.gid, 0755);
             fs::create_directory_symlink(at / "real", at / "link");
             return at / "link";
         },
         false},
        {"a folder others can write",
         [&](const fs::path& at) {
             fs::create_directories(at / "open");
             own(at / "open", victim.uid, victim.gid, 0777);
             return at / "open";
         },
         false},
        {"a folder the shared group can write",
         [&](const fs::path& at) {
             fs::create_directories(at / "group");
             own(at / "group", victim.uid, who->shared_gid, 0775);
             return at / "group";
         },
         false},
        {"a default access list that lets the shared group write",
         [&](const fs::path& at) {
             fs::create_directories(at / "acl");
             own(at / "acl", victim.uid, victim.gid, 0755);
             if (!set_acl(at / "acl", "system.posix_acl_default", acl_bytes(0755, kGroup, who->shared_gid, 7))) return fs::path();
             return at / "acl";
         },
         false},
        {"the user's own folder",
         [&](const fs::path& at) {
             fs::create_directories(at / "mine");
             own(at / "mine", victim.uid, victim.gid, 0755);
             return at / "mine";
         },
         true},
        {"a sticky folder others can write",
         [&](const fs::path& at) {
             fs::create_directories(at / "sticky");
             own(at / "sticky", 0, 0, 01777);
             return at / "sticky";
         },
         false, "can be changed by other users (mode 1777)"},
        {"the user's own folder inside another user's",
         [&](const fs::path& at) {
             fs::create_directories(at / "theirs" / "mine");
             own(at / "theirs", who->intruder.uid, who->intruder.gid, 0755);
             own(at / "theirs" / "mine", victim.uid, victim.gid, 0755);
             return at / "theirs" / "mine";
         },
         false},
        {"root's folder that only the user's own group can write",
         [&](const fs::path& at) {
             fs::create_directories(at / "roots");
             own(at / "roots", 0, victim.gid, 0775);
             return at / "roots";
         },
         false, "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = base() / ("case-" + std::to_string(&c - cases));
        fs::create_directories(at);
        const fs::path parent = c.prepare(at);
        if (parent.empty()) continue;  // no access lists on this disk
        const fs::path root = parent / "new" / "games";
        const std::string seen = run_as(victim, [&] {
            auto opened = open_install_root(root, true);
            return opened ? std::string("opened") : opened.error().message;
        });
        if (c.accepted) {
            EXPECT_EQ(seen, "opened");
            EXPECT_TRUE(fs::is_directory(root));
        } else {
            EXPECT_TRUE(seen.starts_with("The install folder " + root.string())) << seen;
            if (!c.why.empty()) {
                EXPECT_EQ(seen, "The install folder " + root.string() + " can't be made: the folder " + parent.string() + " " + c.why +
                                    "; choose a folder of your own");
            }
            EXPECT_FALSE(fs::exists(fs::canonical(parent) / "new"));
        }
    }
}

// An access list on the install folder counts as write bits, and a default list that would
// let others write to what the launcher makes there refuses the folder too.
TEST_F(PathTrust, AccessListsOfTheInstallFolderCount) {
    NEED_ACCOUNTS();
    const Account& victim = who->victim;
    struct Case {
        const char* name;
        const char* which;
        std::uint16_t tag;
        std::uint32_t id;
        std::string why;  // empty: accepted
        std::uint16_t mask = 7;
    };
    const Case cases[] = {
        {"a named user may only read", "system.posix_acl_access", kUser, who->intruder.uid, ""},
        {"a named user's write is masked off (r-x)", "system.posix_acl_access", kUser, who->intruder.uid, "", 5},
        {"the shared group may write", "system.posix_acl_access", kGroup, who->shared_gid,
         " can be changed by other users: its access list (ACL) lets group " + std::to_string(who->shared_gid) +
             " write; choose a folder of your own"},
        {"the default list lets the shared group write", "system.posix_acl_default", kGroup, who->shared_gid,
         " has a default access list (ACL) that lets group " + std::to_string(who->shared_gid) +
             " write to everything made in it; remove that default entry (setfacl -k) or choose a folder of your own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = base() / ("games-" + std::to_string(&c - cases));
        fs::create_directories(root);
        own(root, victim.uid, victim.gid, 0755);
        const std::uint16_t perm = c.why.empty() && c.mask == 7 ? 5 : 7;
        if (!set_acl(root, c.which, acl_bytes(0755, c.tag, c.id, perm, c.mask))) GTEST_SKIP() << "no ACLs here";
        const std::string seen = run_as(victim, [&] {
            auto opened = open_install_root(root, false);
            return opened ? std::string() : opened.error().message;
        });
        EXPECT_EQ(seen, c.why.empty() ? "" : "The install folder " + root.string() + c.why);
    }
}

// A game already installed under a path that fails is never read (a start keeps its entry
// in installs.json without showing it), run or removed, until the path is fixed.
TEST_F(PathTrust, GamesUnderAFailingPathAreListedButNeitherRunNorRemoved) {
    NEED_ACCOUNTS();
    const Account& victim = who->victim;
    const fs::path shared = base() / "shared";
    const fs::path root = shared / "games";
    const fs::path folder = root / "game";
    const fs::path mine = base() / "mine";  // the victim's: its game writes "ran" there if it runs
    const fs::path ran = mine / "ran";
    fs::create_directories(folder);
    fs::create_directories(mine);
    own(mine, victim.uid, victim.gid, 0755);
    own(shared, 0, who->shared_gid, 02775);
    InstallRecord record;
    record.slug = "game";
    record.title = "game";
    record.build_id = 1;
    record.exec = "run-game.sh";
    record.dir = path_text(folder);
    write_file(folder / kInstallRecordFile, serialize_install_record(record));
    write_file(folder / "run-game.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
    for (const fs::path& p : {root, folder, folder / "run-game.sh", folder / fs::path(kInstallRecordFile)}) {
        own(p, victim.uid, victim.gid, p == folder / kInstallRecordFile ? 0644 : 0755);
    }
    const std::string seen = run_as(victim, [&] {
        std::string out;
        out += read_trusted_install_record(folder) ? "listed\n" : "not listed\n";
        testing::FakeApp app;
        app.manage_state(testing::FakeApp::make_state(mine / "state"));
        app.state().installs.write([&](auto& installs) { installs["game"] = record; });
        auto played = play_game(app, "game");
        out += "play: " + (played ? std::string("started") : played.error().message) + "\n";
        bool forgot = false;
        FolderRemoval removal = delete_install_folder(folder, [&] {
            forgot = true;
            return std::error_code();
        });
        out += "uninstall: " + (removal.error ? removal.message : std::string("removed")) + (forgot ? " (forgotten)" : "") + "\n";
        return out;
    });
    const std::string why = "can't be trusted: the folder " + shared.string() + " can be changed by other users (mode 2775)";
    EXPECT_EQ(seen, "not listed\nplay: The game's folder " + folder.string() + " " + why +
                        ", so other users could replace the game; reinstall it in a folder of your own\nuninstall: The install folder " +
                        root.string() + " " + why + ", so other users could replace what lies in it; choose a folder of your own\n");
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(fs::exists(folder / "run-game.sh"));
}

// ---- private groups --------------------------------------------------------------------

// A group is the user's private group only when nobody else is in it: a listed member,
// another user logging in with it, or another group sharing its id each make it shared,
// and group write through it then fails the rule.
TEST_F(PathTrust, AGroupWithAnyoneElseInItIsNotPrivate) {
    NEED_ACCOUNTS();
    const Account& victim = who->victim;
    const std::string group = victim.name;  // useradd -U names it like the user
    const std::string gid = std::to_string(victim.gid);
    struct Case {
        const char* name;
        std::string add;     // the command that lets someone else in
        std::string remove;  // and the one that undoes it
    };
    const Case cases[] = {
        {"nobody else", "true", "true"},
        {"a listed member", "gpasswd -a " + who->intruder.name + " " + group, "gpasswd -d " + who->intruder.name + " " + group},
        {"another user's login group", "useradd -M -N -g " + gid + " -s /usr/sbin/nologin zvlogin" + g_suffix,
         "userdel zvlogin" + g_suffix},
        {"another group with the same id", "groupadd -o -g " + gid + " zvtwin" + g_suffix, "groupdel -f zvtwin" + g_suffix},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(quiet(c.add), 0);
        struct Undo {
            std::string command;
            ~Undo() { (void)quiet(command); }
        } undo{c.remove};
        const fs::path root = base() / ("games-" + std::to_string(&c - cases));
        fs::create_directories(root);
        own(root, victim.uid, victim.gid, 0775);
        const std::string seen = run_as(victim, [&] {
            auto opened = open_install_root(root, false);
            return std::string(private_group() ? "private" : "shared") + "|" + std::to_string(trusted_mode(0775, victim.gid) & 0777) +
                   "|" + (opened ? std::string() : opened.error().message);
        });
        if (&c == cases) {
            EXPECT_EQ(seen, "private|" + std::to_string(0775) + "|");
        } else {
            EXPECT_EQ(seen, "shared|" + std::to_string(0755) + "|The install folder " + root.string() +
                                " can be changed by other users (mode 0775); choose a folder of your own");
        }
    }
}

// The row of one group in /etc/gshadow, set for a test and put back as it was when the
// test ends (failed or not). Each change rewrites the file as the account tools do: under
// their lock (lckpwdf), through a new file of the same owner and mode renamed over it, so
// a test or an account tool reading or changing it meanwhile sees the old file or the new
// one, never half of it. Only the row of a group made for this test run changes; a run
// killed in between leaves that row with the group itself, which is this run's own.
class ShadowGroupRow {
public:
    explicit ShadowGroupRow(std::string group) : head_(std::move(group) + ":") {
        std::optional<std::string> fields;
        if (rewrite([&](const std::string& line) {
                fields = line.substr(head_.size(), line.size() - head_.size() - (line.ends_with('\n') ? 1 : 0));
                return line;
            })) {
            original_ = fields;
        }
    }
    ~ShadowGroupRow() {
        if (original_) (void)set(*original_);
    }
    explicit operator bool() const { return original_.has_value(); }
    // Sets the fields after the group's name (password:administrators:members).
    bool set(const std::string& fields) {
        return rewrite([&](const std::string&) { return head_ + fields + "\n"; });
    }

private:
    static constexpr const char* kFile = "/etc/gshadow";
    // Replaces the group's row by `change(row)`; false when the file has no such row or
    // can't be rewritten.
    bool rewrite(const std::function<std::string(const std::string&)>& change) const {
        if (::lckpwdf() != 0) return false;
        struct Unlock {
            ~Unlock() { ::ulckpwdf(); }
        } unlock;
        struct stat st {};
        if (::stat(kFile, &st) != 0) return false;
        const std::string text = read_text(kFile);
        std::string out;
        bool found = false;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(at, end - at);
            if (!found && line.starts_with(head_)) {
                line = change(line);
                found = true;
            }
            out += line;
            at = end;
        }
        if (!found) return false;
        const std::string temp = std::string(kFile) + ".zvtest-" + std::to_string(::getpid());
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const bool written = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) &&
                             ::fchown(fd, st.st_uid, st.st_gid) == 0 && ::fchmod(fd, st.st_mode & 07777) == 0 && ::fsync(fd) == 0;
        ::close(fd);
        if (!written || ::rename(temp.c_str(), kFile) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
        return true;
    }
    std::string head_;
    std::optional<std::string> original_;
};

// The group "shadow"'s id as `shadow_gid`, and the row of `user`'s own group (made for this
// run: useradd -U names it like the user) as `row`, put back when the test ends.
#define NEED_SHADOW_ROW(user)                                                                               \
    const group* shadow = ::getgrnam("shadow");                                                           \
    if (!shadow || !fs::exists("/etc/gshadow")) GTEST_SKIP() << "no /etc/gshadow or no group shadow here"; \
    const gid_t shadow_gid = shadow->gr_gid;                                                              \
    ShadowGroupRow row((user).name);                                                                      \
    ASSERT_TRUE(row) << "/etc/gshadow has no row for " << (user).name << " or can't be rewritten";

// /etc/gshadow lets others into a group too (by newgrp or sg): a member or an administrator
// listed there, or a password, makes the group shared. Only root and the group "shadow"
// may read it; a user who may not read it judges the group by /etc/group and
// /etc/passwd alone, as sshd does. The victim is put in "shadow" for the rows that read it.
TEST_F(PathTrust, AGroupOpenedInTheShadowGroupFileIsNotPrivate) {
    NEED_ACCOUNTS();
    const Account& victim = who->victim;
    NEED_SHADOW_ROW(victim);
    struct Case {
        const char* name;
        std::string fields;
        bool reads;   // the victim may read /etc/gshadow
        bool shared;
    };
    const std::string intruder = who->intruder.name;
    const Case cases[] = {
        {"nothing there", "!::", true, false},
        {"a member listed only there", "!::" + intruder, true, true},
        {"an administrator", "!:" + intruder + ":", true, true},
        {"a password", "$6$salt$Hx0DT3tGn2cJqmp1ToP9x/::", true, true},
        {"a member there, unreadable", "!::" + intruder, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(row.set(c.fields));
        const std::string seen = testing::run_as_user(
            victim.uid, victim.gid, victim.name, std::nullopt, [&] { return std::string(private_group() ? "private" : "shared"); },
            c.reads ? std::vector<gid_t>{shadow_gid} : std::vector<gid_t>{});
        EXPECT_EQ(seen, c.shared ? "shared" : "private");
    }
}

// The verdict kept between looks belongs to the user who asked and to the account files it
// came from: asked as root first, the victim still gets its own group; and a row of
// /etc/gshadow that opens the group, the only file that changed, makes it shared at once.
TEST_F(PathTrust, TheKeptGroupVerdictFollowsTheUserAndTheShadowGroupFile) {
    NEED_ACCOUNTS();
    const Account& victim = who->victim;
    NEED_SHADOW_ROW(victim);
    ASSERT_TRUE(row.set("!::"));
    const std::string opened = "!::" + who->intruder.name;
    // One process, as root and then as the victim by its effective ids alone, so the
    // verdict kept from one look is there for the next.
    const std::string seen = testing::run_as_user(0, 0, "", std::nullopt, [&] {
        auto verdict = [] {
            const std::optional<gid_t> group = private_group();
            return group ? std::to_string(*group) : std::string("shared");
        };
        auto as_victim = [&](bool on) {
            if (on) {
                const gid_t groups[] = {victim.gid, shadow_gid};
                return ::setgroups(2, groups) == 0 && ::setegid(victim.gid) == 0 && ::seteuid(victim.uid) == 0;
            }
            return ::seteuid(0) == 0 && ::setegid(0) == 0;
        };
        std::string out = "root asked first: ";
        (void)verdict();
        if (!as_victim(true)) return std::string("couldn't become the user");
        out += verdict();
        if (!as_victim(false) || !row.set(opened)) return std::string("couldn't open the group in /etc/gshadow");
        if (!as_victim(true)) return std::string("couldn't become the user");
        out += "; after the shadow row opened it: " + verdict();
        return out;
    });
    EXPECT_EQ(seen, "root asked first: " + std::to_string(victim.gid) + "; after the shadow row opened it: shared");
}

// A game's folder may be a link in a sticky folder that everyone can write to: only one
// the user or root put there is followed; another user's link is refused, never opened.
TEST(GameFolderTrust, ALinkAnotherUserPutInASharedFolderIsRefused) {
    if (::geteuid() != 0 || !::getpwuid(65534)) GTEST_SKIP() << "needs root and the user nobody";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path shared = dir.path() / "shared";
    const fs::path target = dir.path() / "disk" / "game";
    fs::create_directories(shared);
    fs::create_directories(target);
    ::chmod(shared.c_str(), 01777);
    ::chmod((dir.path() / "disk").c_str(), 0755);
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    ::chmod(target.c_str(), 0700);
    const struct {
        const char* name;
        uid_t link_owner;
        std::string seen;
    } cases[] = {
        {"the user's own link", 65534, "linked to " + target.string()},
        {"root's link", 0, "linked to " + target.string()},
        {"another user's link", 54321, "refused: The game's folder " + (shared / "game").string() + " is a link that belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path link = shared / "game";
        fs::remove(link);
        fs::create_directory_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, 65534), 0);
        const std::string seen = testing::run_as_user(65534, 65534, "", std::nullopt, [&] {
            GameFolder game = open_game_folder(link);
            if (game) return "linked to " + game.target.string();
            return std::string(game.refused() ? "refused: " : "failed: ") + game.why;
        });
        EXPECT_EQ(seen, c.seen);
    }
}

// ---- Play ------------------------------------------------------------------------------

// Play judges the folder holding the game and the access lists of the game folder and
// program (as root: the other user is "nobody"); nothing refused ever runs.
TEST(PlayTrust, TheFolderHoldingTheGameAndAccessListsAreJudged) {
    TempDir dir;
    testing::FakeApp app;
    app.manage_state(testing::FakeApp::make_state(dir.path() / "state"));
    const fs::path ran = dir.path() / "ran";
    struct Case {
        const char* name;
        mode_t root_mode;
        const char* acl_on;  // "", "folder" or "program"
    };
    const Case cases[] = {
        {"the user's own 0755 game in an install folder everyone can write", 0777, ""},
        {"a game folder whose access list lets another user write", 0755, "folder"},
        {"a program whose access list lets another user write", 0755, "program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string slug = "g" + std::to_string(&c - cases);
        const fs::path root = dir.path() / ("root-" + slug);
        const fs::path folder = root / slug;
        write_file(folder / "run-game.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
        ::chmod(root.c_str(), c.root_mode);
        ::chmod(folder.c_str(), 0755);
        ::chmod((folder / "run-game.sh").c_str(), 0755);
        if (*c.acl_on) {
            const fs::path target = std::string_view(c.acl_on) == "folder" ? folder : folder / "run-game.sh";
            if (!set_acl(target, "system.posix_acl_access", acl_bytes(0755, kUser, 65534, 7))) GTEST_SKIP() << "no ACLs here";
        }
        InstallRecord record;
        record.slug = slug;
        record.exec = "run-game.sh";
        record.dir = path_text(folder);
        app.state().installs.write([&](auto& installs) { installs[slug] = record; });
        auto played = play_game(app, slug);
        ASSERT_FALSE(played);
        EXPECT_EQ(played.error().code, "untrusted") << played.error().message;
    }
    EXPECT_FALSE(fs::exists(ran));
}

// ---- uninstall -------------------------------------------------------------------------

// An uninstall in an install folder everyone can write removes nothing: another user could
// have put anything in the game's place.
TEST(UninstallTrust, AnInstallFolderOthersCanWriteIsLeftAlone) {
    TempDir dir;
    const fs::path root = dir.path() / "games";
    write_file(root / "game" / "run-game.sh", "x");
    ::chmod(root.c_str(), 0777);
    ::chmod((root / "game").c_str(), 0755);
    bool forgot = false;
    FolderRemoval removal = delete_install_folder(root / "game", [&] {
        forgot = true;
        return std::error_code();
    });
    EXPECT_TRUE(removal.error);
    EXPECT_EQ(removal.message, "The install folder " + root.string() + " can be changed by other users (mode 0777); choose a folder of your own");
    EXPECT_FALSE(forgot);
    EXPECT_TRUE(fs::exists(root / "game" / "run-game.sh"));
}

// ---- records in the data and cache folders ---------------------------------------------

// A record is read from the data or cache folder only when the whole path to it is the
// user's own and closed to others; otherwise it is not used, saying why.
TEST_F(PathTrust, RecordsAreReadOnlyFromTheUsersOwnFolders) {
    NEED_ACCOUNTS();
    const Account& victim = who->victim;
    const Account& intruder = who->intruder;
    struct Case {
        const char* name;
        uid_t folder_owner;
        mode_t folder_mode;
        uid_t file_owner;
        mode_t file_mode;
        std::string why;  // after the folder or file path; empty: read
    };
    const Case cases[] = {
        {"the user's own", victim.uid, 0700, victim.uid, 0600, ""},
        {"a cache folder the intruder made", intruder.uid, 0755, intruder.uid, 0644,
         "<file> can't be trusted: the folder <dir> belongs to another user"},
        {"a folder others can write", victim.uid, 0777, victim.uid, 0644,
         "<file> can't be trusted: the folder <dir> can be changed by other users (mode 0777)"},
        {"the intruder's file in the user's folder", victim.uid, 0755, intruder.uid, 0644, "<file> belongs to another user"},
        {"a file others can write", victim.uid, 0755, victim.uid, 0666, "<file> can be changed by other users (mode 0666)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = base() / ("cache-" + std::to_string(&c - cases)) / "json";
        const fs::path file = folder / "game-demo.json";
        write_file(file, R"({"slug":"demo"})");
        own(folder.parent_path(), victim.uid, victim.gid, 0755);
        own(folder, c.folder_owner, c.folder_owner, c.folder_mode);
        own(file, c.file_owner, c.file_owner, c.file_mode);
        std::string why = c.why;
        if (auto at = why.find("<dir>"); at != std::string::npos) why.replace(at, 5, folder.string());
        if (auto at = why.find("<file>"); at != std::string::npos) why.replace(at, 6, file.string());
        const std::string seen = run_as(victim, [&] {
            OwnFile read = read_own_file(file, kRecordFileCap);
            return (read.bytes ? *read.bytes : std::string("-")) + "|" + (read.why.empty() ? std::string() : read.sentence(file));
        });
        EXPECT_EQ(seen, why.empty() ? R"({"slug":"demo"}|)" : "-|" + why);
    }
}

// An installs.json another user wrote names no game: the list is built from the install
// folder alone, and the file is replaced by the user's own.
TEST_F(PathTrust, AnotherUsersInstallListIsNotRead) {
    NEED_ACCOUNTS();
    const Account& victim = who->victim;
    const fs::path data = base() / "data";
    const fs::path root = base() / "games";
    const fs::path theirs = base() / "mine" / "theirs";  // in a folder of the victim's: only the list keeps it out
    fs::create_directories(data);
    own(data, victim.uid, victim.gid, 0700);
    fs::create_directories(root);
    own(root, victim.uid, victim.gid, 0755);
    // A game folder of the victim's own, outside the install folder: only a list names it.
    InstallRecord record;
    record.slug = "elsewhere";
    record.build_id = 1;
    record.exec = "run-game.sh";
    record.dir = path_text(theirs);
    write_file(theirs / kInstallRecordFile, serialize_install_record(record));
    own(theirs.parent_path(), victim.uid, victim.gid, 0755);
    own(theirs, victim.uid, victim.gid, 0755);
    own(theirs / kInstallRecordFile, victim.uid, victim.gid, 0644);
    write_file(data / "installs.json", json{{"elsewhere", theirs.string()}}.dump());
    own(data / "installs.json", who->intruder.uid, who->intruder.gid, 0644);
    const std::string seen = run_as(victim, [&] {
        AppState state;
        state.data_dir = data;
        state.default_install_root = root;
        rebuild_installs(state);
        std::string out;
        state.installs.read([&](const auto& installs) {
            for (const auto& [slug, _] : installs) out += slug + " ";
        });
        struct stat st {};
        out += ::stat((data / "installs.json").c_str(), &st) == 0 && st.st_uid == ::geteuid() ? "|replaced" : "|kept";
        return out;
    });
    EXPECT_EQ(seen, "|replaced");
}

// ---- the launcher's own files in its config, data and cache folders --------------------

// Stands in for the service in the victim's launcher: records each call (its address and
// token) and sends it on only to this machine (the intruder's server), never elsewhere.
class RecordingTransport final : public ServiceTransport {
public:
    explicit RecordingTransport(std::shared_ptr<ServiceTransport> http) : http_(std::move(http)) {}
    Task<Result<ServiceReply>> send(AppState& state, ServiceCall call) override {
        const std::string base = resolve_api_base(state);
        calls += call.method + " " + base + call.path + " " + call.token.value_or("-") + "\n";
        if (!base.starts_with("http://127.0.0.1:")) co_return AppError{"offline", "not sent", 0};
        auto sending = http_->send(state, std::move(call));
        co_return co_await std::move(sending);
    }
    std::string calls;

private:
    std::shared_ptr<ServiceTransport> http_;
};

// With one of the launcher's folders writable by a group the intruder is in, the file the
// intruder put there (or the victim's own one there) is not used: not its settings (whose
// address would receive the victim's token), its sign-in, its playtime or its cached page.
// Such a folder is set aside whole at the start, the planted file in it untouched, and a
// line on stderr names both folders; a file others can change in a folder that passes
// gets a line naming it and the rule. The page is told once, and nothing reaches the
// intruder's address.
TEST_F(PathTrust, FilesInTheLaunchersFoldersThatOthersCanChangeAreNotUsed) {
    NEED_ACCOUNTS();
    const Account& victim = who->victim;
    testing::TestServer server(testing::TestServer::always(testing::ScriptedReply{}));
    const std::string theirs = server.url("/api/v1");
    enum class Folder { config, data, cache, none };
    struct Case {
        const char* name;
        Folder shared;           // the folder the shared group can write
        const char* file;        // the planted file, below the folder
        std::string content;
        uid_t owner;             // of the planted file
        mode_t mode;
        std::string log;         // the line expected on stderr (<dir>: the launcher's folder)
        std::string notices;     // the titles the page is told, in order
        std::string calls;       // what the victim's launcher sent
    };
    const std::string set_aside = "[setup] a folder others could change was set aside whole: <dir> to <dir>.kept-1";
    const std::string ours = std::string(kDefaultApiBase);
    const Case cases[] = {
        {"the intruder's settings.json names their address", Folder::config, "settings.json",
         R"({"api_base": ")" + theirs + R"("})", who->intruder.uid, 0644,
         set_aside, "Your settings folder was set aside|", "GET " + ours + "/me -\n"},
        {"the victim's auth.json that the group can change", Folder::none, "auth.json", R"({"token": "mine", "user": null})",
         victim.uid, 0660, "[auth] not used: <dir>/auth.json can be changed by other users (mode 0660)", "Your sign-in wasn't used|",
         "GET " + ours + "/me -\n"},
        {"the intruder's pending playtime", Folder::data, "pending-playtime.json", R"({"g": 987654321})", who->intruder.uid, 0644,
         set_aside, "Your data folder was set aside|", "GET " + ours + "/me mine\n"},
        {"the intruder's cached home page", Folder::cache, "json/home.json", R"({"rows": ["theirs"]})", who->intruder.uid, 0644,
         set_aside, "The cache folder was set aside|", "GET " + ours + "/me mine\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = base() / ("home-" + std::to_string(&c - cases));
        const fs::path config = home / "config/games.zorvane.launcher/fixtures";
        const fs::path data = home / "data/games.zorvane.launcher/fixtures";
        const fs::path cache = home / "cache/games.zorvane.launcher/fixtures";
        for (const fs::path& folder : {config, data, cache}) {
            fs::create_directories(folder);
            for (fs::path at = folder; at != base(); at = at.parent_path()) own(at, victim.uid, victim.gid, 0755);
        }
        // The victim's own sign-in, where the case does not plant its own.
        if (std::string_view(c.file) != "auth.json") {
            write_file(config / "auth.json", R"({"token": "mine", "user": null})");
            own(config / "auth.json", victim.uid, victim.gid, 0600);
        }
        const fs::path folder = c.shared == Folder::config ? config : c.shared == Folder::data ? data : c.shared == Folder::cache ? cache : config;
        if (c.shared != Folder::none) own(folder, victim.uid, who->shared_gid, 02775);
        const fs::path planted = folder / c.file;
        fs::create_directories(planted.parent_path());
        if (planted.parent_path() != folder) own(planted.parent_path(), c.owner, c.owner == victim.uid ? victim.gid : who->intruder.gid, 0755);
        write_file(planted, c.content);
        own(planted, c.owner, c.owner == victim.uid ? who->shared_gid : who->intruder.gid, c.mode);
        std::string log = c.log;
        for (std::size_t at; (at = log.find("<dir>")) != std::string::npos;) log.replace(at, 5, folder.string());

        const fs::path err = base() / ("stderr-" + std::to_string(&c - cases));
        write_file(err, "");
        own(err, victim.uid, victim.gid, 0600);
        const std::string seen = run_as(victim, [&] {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
            ::setenv("ZORVANE_FIXTURES", "1", 1);
            ::setenv("ZORVANE_FIXTURES_DIR", "", 1);
            ::unsetenv("ZORVANE_API");
            const int log_fd = ::open(err.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (log_fd < 0 || ::dup2(log_fd, 2) < 0) return std::string("no stderr file");
            testing::FakeApp app;
            if (!setup_app(app)) return std::string("setup failed");
            AppState& state = app.state();
            auto recording = std::make_shared<RecordingTransport>(make_http_transport(state.http));
            state.service = recording;
            std::string out;
            const json first = commands::bootstrap(app);
            for (const json& notice : first["notices"]) out += notice.value("title", "?") + "|";
            out += "\nagain: " + commands::bootstrap(app)["notices"].dump() + "\n";
            out += "home: " + first["cache"]["home"].dump() + " " + cache_get(state, "home").dump() + "\n";
            testing::run_task(app, flush_pending_playtime(app));
            (void)testing::run_task(app, api_get(app, "/me"));
            out += recording->calls;
            return out;
        });
        EXPECT_EQ(seen, c.notices + "\nagain: []\nhome: null null\n" + c.calls);
        const std::string logged = read_text(err);
        EXPECT_NE(logged.find(log + "\n"), std::string::npos) << logged;
        if (c.shared != Folder::none) {
            EXPECT_EQ(read_text(folder.string() + ".kept-1/" + c.file), c.content);
        }
    }
    EXPECT_EQ(server.request_count(), 0u);
}


// ---- writes and deletes in the launcher's own folders ----------------------------------

// The victim's files under `root`: each regular file's size, and the content of small ones.
std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const auto size = entry.file_size();
        out[entry.path().string()] = std::to_string(size) + ":" + (size < 65536 ? read_text(entry.path()) : std::string());
    }
    return out;
}

// With the cache and config homes writable by a group the intruder is in, the intruder makes
// the launcher's cache and config folders there, with a link in place of the folder itself
// or of its "img" and "json": the start-up trim, Clear cache, a settings change and
// sign-out write and delete nothing through them, and the victim's other files stay
// byte-identical. Clear cache and the settings change answer in words.
TEST_F(PathTrust, LinksPlantedInPlaceOfTheLaunchersFoldersLeadNoWriteOrDelete) {
    NEED_ACCOUNTS();
    const Account& victim = who->victim;
    const Account& intruder = who->intruder;
    enum class Plant { folder_link, inner_links };
    for (Plant plant : {Plant::folder_link, Plant::inner_links}) {
        SCOPED_TRACE(plant == Plant::folder_link ? "a link in place of the folder" : "links in place of img and json");
        const fs::path home = base() / (plant == Plant::folder_link ? "home-a" : "home-b");
        const fs::path mine = home / "victim";
        // The victim's other files: a cache-like folder over the trim's bound, and another
        // application's settings and sign-in.
        fs::create_directories(mine / "appcache" / "img");
        fs::create_directories(mine / "appcache" / "json");
        fs::create_directories(mine / "otherapp");
        for (int i = 0; i < 6; ++i) {
            const fs::path big = mine / "appcache" / "img" / ("pic-" + std::to_string(i));
            write_file(big, "p");
            ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(100) << 20), 0);
        }
        write_file(mine / "appcache" / "json" / "home.json", R"({"mine":1})");
        write_file(mine / "otherapp" / "settings.json", R"({"theme":"dark"})");
        write_file(mine / "otherapp" / "auth.json", R"({"token":"other-app"})");
        for (const auto& entry : fs::recursive_directory_iterator(home)) own(entry.path(), victim.uid, victim.gid, entry.is_directory() ? 0755 : 0644);
        for (const char* below : {"config", "cache"}) {
            fs::create_directories(home / below);
            own(home / below, victim.uid, who->shared_gid, 02775);
        }
        // The data folder (with the settings' lock) is the victim's own.
        fs::create_directories(home / "data");
        own(home / "data", victim.uid, victim.gid, 0755);
        own(home, victim.uid, victim.gid, 0755);
        // The intruder's folders in the shared homes.
        auto intruders_folder = [&](const fs::path& at) {
            fs::create_directories(at);
            own(at, intruder.uid, intruder.gid, 0755);
        };
        auto intruders_link = [&](const fs::path& to, const fs::path& at) {
            fs::create_symlink(to, at);
            ASSERT_EQ(::lchown(at.c_str(), intruder.uid, intruder.gid), 0);
        };
        intruders_folder(home / "cache" / "games.zorvane.launcher");
        intruders_folder(home / "config" / "games.zorvane.launcher");
        if (plant == Plant::folder_link) {
            intruders_link(mine / "appcache", home / "cache" / "games.zorvane.launcher" / "fixtures");
            intruders_link(mine / "otherapp", home / "config" / "games.zorvane.launcher" / "fixtures");
        } else {
            intruders_folder(home / "cache" / "games.zorvane.launcher" / "fixtures");
            intruders_link(mine / "appcache" / "img", home / "cache" / "games.zorvane.launcher" / "fixtures" / "img");
            intruders_link(mine / "appcache" / "json", home / "cache" / "games.zorvane.launcher" / "fixtures" / "json");
            intruders_folder(home / "config" / "games.zorvane.launcher" / "fixtures");
            intruders_link(mine / "otherapp" / "settings.json", home / "config" / "games.zorvane.launcher" / "fixtures" / "settings.json");
            intruders_link(mine / "otherapp" / "auth.json", home / "config" / "games.zorvane.launcher" / "fixtures" / "auth.json");
        }
        const auto before = files_under(mine);
        const std::string seen = run_as(victim, [&] {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
            ::setenv("ZORVANE_FIXTURES", "1", 1);
            ::setenv("ZORVANE_FIXTURES_DIR", "", 1);
            ::unsetenv("ZORVANE_API");
            const int quiet_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (quiet_fd >= 0) ::dup2(quiet_fd, 2);
            testing::FakeApp app;
            if (!setup_app(app)) return std::string("setup failed");
            std::string out;
            trim_image_cache(app);
            const Result<json> cleared = testing::run_task(app, cache_clear(app));
            out += cleared ? std::string("cleared") : cleared.error().message.substr(0, 39);
            const auto changed = commands::settings_set(app, json{{"auto_update_games", false}});
            out += "|" + (changed ? std::string("saved") : changed.error().message.substr(0, 39));
            (void)set_auth(app, Auth{"victim-token", nullptr});
            sign_out(app);
            return out;
        });
        EXPECT_EQ(seen, "The cache can't be cleared: the folder |The settings can't be saved: the folder");
        EXPECT_EQ(files_under(mine), before);
    }
}

}  // namespace
}  // namespace zv
