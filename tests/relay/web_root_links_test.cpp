// Links, devices and FIFOs in the served folder: where a file really is
// decides, and nothing that is not a regular file inside the folder is
// opened for reading, so a FIFO can never hold the slot.

#include "relay/web_files.h"

#include "tests/common/testkit.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

target_status open_and_close(const Q_WEB_ROOT& root, const std::string& target, std::string* content = nullptr)
{
    files::file f;
    std::uint64_t size = 0;
    const target_status s = root.open(target.data(), target.size(), f, size);
    if (s == target_status::ok && content) {
        char chunk[64];
        std::int64_t n = 0;
        while ((n = files::read(f, chunk, sizeof(chunk))) > 0)
            content->append(chunk, static_cast<std::size_t>(n));
    }
    files::close(f);
    return s;
}

} // namespace

TEST(WebRootLinks, LinksServeOnlyWhatLiesInsideTheFolder)
{
    testkit::temp_dir dir;
    const std::string www = dir.file("www");
    write_file(www + "/index.html", "home");
    write_file(www + "/sub/page.html", "page");
    write_file(www + "/relayhub.pem", "key");
    write_file(www + "/.hidden/page.html", "hidden");
    write_file(dir.file("www2/secret.html"), "sibling");
    write_file(dir.file("outside.html"), "outside");
    fs::create_symlink("sub/page.html", www + "/inside.html");
    fs::create_symlink(www + "/sub", www + "/alias");
    fs::create_symlink("../www2/secret.html", www + "/sibling.html");
    fs::create_symlink(dir.file("www2"), www + "/www2");
    fs::create_symlink("../outside.html", www + "/outside.html");
    fs::create_symlink("..", www + "/up");
    fs::create_symlink("relayhub.pem", www + "/cert.html");
    fs::create_symlink(".hidden/page.html", www + "/shown.html");
    fs::create_symlink("/etc/passwd", www + "/passwd.txt");
    fs::create_symlink("missing.html", www + "/dangling.html");
    fs::create_symlink("loop.html", www + "/loop.html");

    Q_WEB_ROOT root;
    // The folder named through a link is served by its real path.
    fs::create_symlink(www, dir.file("www-link"));
    ASSERT_EQ(root.set(dir.file("www-link").c_str()), 0);
    EXPECT_EQ(std::string(root.path, root.length), fs::canonical(www).string() + "/");

    struct {
        const char* target;
        target_status status;
        const char* content;
    } cases[] = {
        {"/inside.html", target_status::ok, "page"},
        {"/alias/page.html", target_status::ok, "page"},
        {"/sibling.html", target_status::not_served, ""},
        {"/www2/secret.html", target_status::not_served, ""},
        {"/outside.html", target_status::not_served, ""},
        {"/up/outside.html", target_status::not_served, ""},
        {"/up/www/index.html", target_status::ok, "home"},  // leads back inside
        {"/cert.html", target_status::not_served, ""},
        {"/shown.html", target_status::not_served, ""},
        {"/passwd.txt", target_status::not_served, ""},
        {"/dangling.html", target_status::not_served, ""},
        {"/loop.html", target_status::not_served, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::string content;
        EXPECT_EQ(open_and_close(root, c.target, &content), c.status);
        EXPECT_EQ(content, c.content);
    }
}

TEST(WebRootLinks, DevicesAndFifosAreNeverOpened)
{
    testkit::temp_dir dir;
    const std::string www = dir.file("www");
    write_file(www + "/index.html", "home");
    ASSERT_EQ(::mkfifo((www + "/fifo.html").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", www + "/zero.html");
    fs::create_symlink(www + "/fifo.html", www + "/fifo-link.html");
    Q_WEB_ROOT root;
    ASSERT_EQ(root.set(www.c_str()), 0);
    // Opening a FIFO for reading would wait for a writer: the look must end
    // at once, so it runs beside a watch.
    std::atomic<int> done{0};
    target_status results[3] = {};
    std::thread look([&] {
        results[0] = open_and_close(root, "/fifo.html");
        results[1] = open_and_close(root, "/fifo-link.html");
        results[2] = open_and_close(root, "/zero.html");
        done.store(1);
    });
    const bool ended = testkit::eventually([&] { return done.load() == 1; }, std::chrono::seconds(10));
    if (!ended) {
        // Unblocks a reader stuck on the FIFO so the test can end.
        std::ofstream(www + "/fifo.html") << "x";
    }
    look.join();
    ASSERT_TRUE(ended) << "a FIFO held the look";
    for (const target_status s : results)
        EXPECT_EQ(s, target_status::not_served);
}
