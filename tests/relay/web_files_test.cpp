// From a request target to a served file: the target decoded and refused
// as text (every encoding of "..", absolute and drive paths, NULs, Windows
// device names and stream names, names never served), the Content-Type by
// extension, and a real folder whose files are opened, or not.

#include "relay/web_files.h"

#include "tests/common/testkit.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

constexpr auto OK = target_status::ok;
constexpr auto BAD = target_status::bad_request;
constexpr auto NOT = target_status::not_served;

void write_file(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// What a folder's file holds, read through the served-file road; empty with
// the status when it is not served.
struct served {
    target_status status;
    std::string content;
};

served serve(const Q_WEB_ROOT& root, const std::string& target)
{
    files::file f;
    std::uint64_t size = 0;
    served s{root.open(target.data(), target.size(), f, size), {}};
    if (s.status != OK) {
        EXPECT_EQ(f.handle, -1) << target << ": left open";
        return s;
    }
    char chunk[7];
    for (;;) {
        const std::int64_t n = files::read(f, chunk, sizeof(chunk));
        if (n <= 0)
            break;
        s.content.append(chunk, static_cast<std::size_t>(n));
    }
    files::close(f);
    EXPECT_EQ(s.content.size(), size) << target;
    return s;
}

} // namespace

TEST(WebFiles, TargetsDecodeToPathsBelowTheFolder)
{
    struct {
        std::string target;
        target_status status;
        std::string path;
    } cases[] = {
        {"/", OK, "index.html"},
        {"/?x=1", OK, "index.html"},
        {"/index.html", OK, "index.html"},
        {"/chat.html?url=ws://h/", OK, "chat.html"},
        {"/sub/", OK, "sub/index.html"},
        {"/sub/page.js", OK, "sub/page.js"},
        {"/a%20b.css", OK, "a b.css"},
        {"/%E2%82%AC.txt", OK, "\xE2\x82\xAC.txt"},
        {"/a%2Fb", OK, "a/b"},
        {"/a%2fb", OK, "a/b"},
        {"/file.", NOT, ""},
        {"/file ", BAD, ""},  // a raw blank is no part of a target
        {"/file%20", NOT, ""},
        {"/file.html.", NOT, ""},
        // The parent folder, in every spelling.
        {"/..", BAD, ""},
        {"/../etc/passwd", BAD, ""},
        {"/a/../../etc/passwd", BAD, ""},
        {"/%2e%2e/etc/passwd", BAD, ""},
        {"/%2E%2E/etc/passwd", BAD, ""},
        {"/.%2e/x", BAD, ""},
        {"/%2e%2e%2fetc%2fpasswd", BAD, ""},
        {"/%252e%252e/etc/passwd", BAD, ""},
        {"/..%5c..%5cwindows", BAD, ""},
        {"/..\\..\\windows", BAD, ""},
        {"/%5cwindows", BAD, ""},
        {"/.", BAD, ""},
        {"/./index.html", BAD, ""},
        {"//etc/passwd", BAD, ""},
        {"/a//b", BAD, ""},
        // Absolute, drive and network paths.
        {"etc/passwd", BAD, ""},
        {"", BAD, ""},
        {"http://host/index.html", BAD, ""},
        {"*", BAD, ""},
        {"/C:/Windows/win.ini", BAD, ""},
        {"/c%3a/windows", BAD, ""},
        {"/%5c%5cserver%5cshare", BAD, ""},
        // NULs and other control bytes, escaped or not.
        {"/index.html%00.png", BAD, ""},
        {"/index.html%00", BAD, ""},
        {std::string("/a\0b", 4), BAD, ""},
        {"/a%0d%0aSet-Cookie:x", BAD, ""},
        {"/a%7f", BAD, ""},
        {"/a\x01", BAD, ""},
        {"/\xC3\xA9", BAD, ""},  // unescaped UTF-8
        {"/%C3", BAD, ""},       // escaped bytes that are no UTF-8
        {"/%C0%AE%C0%AE/x", BAD, ""},  // overlong dots
        {"/%", BAD, ""},
        {"/%4", BAD, ""},
        {"/%4g", BAD, ""},
        {"/%%41", BAD, ""},
        {"/a%25", BAD, ""},
        // Windows stream names and characters no Windows name holds.
        {"/index.html::$DATA", BAD, ""},
        {"/index.html%3a%3a$DATA", BAD, ""},
        {"/relayhub.pem::$DATA", BAD, ""},
        {"/a*b", BAD, ""},
        {"/a%3Fb", BAD, ""},
        {"/a%22b", BAD, ""},
        {"/a%3Cb", BAD, ""},
        {"/a|b", BAD, ""},
        {"/a%23b", BAD, ""},
        // Windows device names, with extensions and in any letter case.
        {"/CON", NOT, ""},
        {"/con.txt", NOT, ""},
        {"/sub/nul.html", NOT, ""},
        {"/Nul%20.txt", NOT, ""},
        {"/aux", NOT, ""},
        {"/prn.css", NOT, ""},
        {"/COM1", NOT, ""},
        {"/lpt9.js", NOT, ""},
        {"/COM%C2%B9", NOT, ""},
        {"/conin$", NOT, ""},
        {"/CLOCK$.txt", NOT, ""},
        {"/console.html", OK, "console.html"},
        {"/com10", OK, "com10"},
        {"/COM", OK, "COM"},
        // Names that are never served.
        {"/relayhub.pem", NOT, ""},
        {"/RELAYHUB.PEM", NOT, ""},
        {"/relayhub.p%65m", NOT, ""},
        {"/server.key", NOT, ""},
        {"/nats.Creds", NOT, ""},
        {"/sub/x.KEY", NOT, ""},
        {"/.pem", NOT, ""},
        {"/.git/config", NOT, ""},
        {"/sub/.hidden/page.html", NOT, ""},
        {"/%2ehtaccess", NOT, ""},
        {"/keys.pem/", OK, "keys.pem/index.html"},  // a folder's name is no file's
        {"/pem", OK, "pem"},
        {"/a.pem.html", OK, "a.pem.html"},
        // Lengths.
        {"/" + std::string(255, 'n'), OK, std::string(255, 'n')},
        {"/" + std::string(256, 'n'), NOT, ""},
        {"/" + std::string(1025, 'a'), BAD, ""},
        {"/" + std::string(5 * 1024, 'a'), BAD, ""},
        {"/" + std::string(1020, 'a') + "/", BAD, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        web_target out;
        out.length = 99;
        ASSERT_EQ(decode_target(c.target.data(), c.target.size(), out), c.status);
        if (c.status == OK) {
            EXPECT_EQ(std::string(out.path, out.length), c.path);
            EXPECT_EQ(out.path[out.length], 0);
        } else {
            EXPECT_EQ(out.length, 0u);
        }
    }
}

TEST(WebFiles, NameRulesHoldForEitherSeparator)
{
    struct {
        std::string path;
        char separator;
        bool served;
    } cases[] = {
        {"index.html", '/', true},
        {"sub\\index.html", '\\', true},
        {"sub\\.git\\config", '\\', false},
        {".hidden\\x.html", '\\', false},
        {"sub/relayhub.pem", '/', false},
        {"RELAYH~1.PEM", '\\', false},
        {"sub\\trailing.\\x.html", '\\', false},
        {"sub\\x.html ", '\\', false},
        {"x.html:stream", '\\', false},
        {"con\\x.html", '\\', false},
        {"sub/", '/', false},
        {"", '/', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_served_path(c.path.data(), c.path.size(), c.separator), c.served);
    }
}

TEST(WebFiles, ContentTypeByExtension)
{
    struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"INDEX.HTML", "text/html; charset=utf-8"},
        {"s/style.css", "text/css; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"data.json", "application/json"},
        {"logo.svg", "image/svg+xml"},
        {"logo.png", "image/png"},
        {"favicon.ico", "image/x-icon"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"module.wasm", "application/wasm"},
        {"archive.tar.gz", "application/octet-stream"},
        {"page.htm", "application/octet-stream"},
        {"html", "application/octet-stream"},
        {"a.html/b", "application/octet-stream"},
        {"x.", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(content_type_of(c.name, std::strlen(c.name)), c.type);
    }
}

TEST(WebFiles, AFolderServesItsFilesAndNothingElse)
{
    testkit::temp_dir dir;
    const std::string www = dir.file("www");
    write_file(www + "/index.html", "<p>home</p>\n");
    write_file(www + "/sub/index.html", "sub home");
    write_file(www + "/sub/app.js", "let x = 1;\n");
    write_file(www + "/empty.txt", "");
    write_file(www + "/relayhub.pem", "-----BEGIN PRIVATE KEY-----");
    write_file(www + "/.env", "SECRET=1");
    write_file(www + "/.hidden/page.html", "hidden");
    // A sibling whose name starts like the folder's.
    write_file(dir.file("www2/secret.html"), "sibling");
    write_file(dir.file("outside.html"), "outside");
    std::filesystem::create_directories(www + "/folder");

    Q_WEB_ROOT root;
    ASSERT_EQ(root.set(www.c_str()), 0);
    ASSERT_TRUE(root.enabled());
    EXPECT_EQ(root.path[root.length - 1], files::separator);

    struct {
        std::string target;
        target_status status;
        std::string content;
    } cases[] = {
        {"/", OK, "<p>home</p>\n"},
        {"/index.html?v=2", OK, "<p>home</p>\n"},
        {"/sub/", OK, "sub home"},
        {"/sub/app.js", OK, "let x = 1;\n"},
        {"/sub/%61pp.js", OK, "let x = 1;\n"},
        {"/empty.txt", OK, ""},
        {"/missing.html", NOT, ""},
        {"/folder", NOT, ""},
        {"/folder/", NOT, ""},
        {"/relayhub.pem", NOT, ""},
        {"/.env", NOT, ""},
        {"/.hidden/page.html", NOT, ""},
        {"/../www2/secret.html", BAD, ""},
        {"/%2e%2e/outside.html", BAD, ""},
        {"/index.html/", NOT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const served s = serve(root, c.target);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.content, c.content);
    }
}

TEST(WebFiles, TheFolderMustExist)
{
    testkit::temp_dir dir;
    write_file(dir.file("file.html"), "x");
    Q_WEB_ROOT root;
    EXPECT_EQ(root.set(dir.file("missing").c_str()), -1);
    EXPECT_EQ(root.set(dir.file("file.html").c_str()), -1);
    EXPECT_EQ(root.set(nullptr), -1);
    EXPECT_FALSE(root.enabled());
    files::file f;
    std::uint64_t size = 0;
    EXPECT_EQ(root.open("/", 1, f, size), NOT);
}
