// The page checker's rules without a network: normalisation and the address rule with a
// scripted resolver, the charset rule, page recognition and the parser's counts and summary.

#include "core/web_checker.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace qm {
namespace {

platform::IpAddress ip(const std::string& text) {
    return *platform::parse_ip(text);
}

// Names of the tests' own; everything else does not resolve.
std::vector<platform::IpAddress> scripted(const std::string& host) {
    static const std::map<std::string, std::vector<std::string>> names = {
        {"example.com", {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}},
        {"metadata.test", {"169.254.169.254"}},
        {"mixed.test", {"93.184.216.34", "fe80::1"}},
        {"lan.test", {"192.168.1.20"}},
    };
    if (auto literal = platform::parse_ip(host)) {
        return {*literal};
    }
    const auto found = names.find(text::to_lower_ascii(host));
    if (found == names.end()) {
        throw std::runtime_error("unknown host");
    }
    std::vector<platform::IpAddress> result;
    for (const auto& text : found->second) {
        result.push_back(ip(text));
    }
    return result;
}

std::string normalize_failure(const std::string& url) {
    try {
        return "ok:" + _normalize_url(url, scripted);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(NormalizeUrl, Table) {
    const struct {
        std::string typed;
        std::string expected;
    } cases[] = {
        {"  ", "请输入网页地址"},
        {" example.com/Path?q=1 ", "ok:https://example.com/Path?q=1"},
        {"HTTP://Example.com:8080/a", "ok:HTTP://Example.com:8080/a"},
        {"ftp://example.com/file", "网页地址格式不正确"},
        {"https://", "网页地址格式不正确"},
        {"https://user:secret@example.com/", "网页地址不能包含账号密码"},
        {"https://user@example.com/", "网页地址不能包含账号密码"},
        {"nowhere.test", "无法解析网页地址"},
        {"http://169.254.169.254/latest/meta-data", "这个网页地址不可访问"},
        {"metadata.test", "这个网页地址不可访问"},
        {"mixed.test", "这个网页地址不可访问"},
        {"http://[fe80::1]/", "这个网页地址不可访问"},
        {"http://[::ffff:169.254.169.254]/", "这个网页地址不可访问"},
        {"http://224.0.0.1/", "这个网页地址不可访问"},
        {"http://0.0.0.0:80/", "这个网页地址不可访问"},
        {"http://127.0.0.1:8080/", "ok:http://127.0.0.1:8080/"},
        {"http://[::1]:8080/", "ok:http://[::1]:8080/"},
        {"lan.test", "ok:https://lan.test"},
        {"http://10.1.2.3/", "ok:http://10.1.2.3/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_failure(c.typed), c.expected) << c.typed;
    }
}

TEST(AddressRule, Classes) {
    const struct {
        const char* address;
        bool forbidden;
    } cases[] = {
        {"169.254.0.1", true},
        {"169.253.255.255", false},
        {"224.0.0.1", true},
        {"239.255.255.255", true},
        {"240.0.0.1", false},
        {"0.0.0.0", true},
        {"127.0.0.1", false},
        {"172.16.0.1", false},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"ff02::1", true},
        {"::", true},
        {"::1", false},
        {"::ffff:224.0.0.5", true},
        {"::ffff:8.8.8.8", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_forbidden_address(ip(c.address)), c.forbidden) << c.address;
    }
}

TEST(Charset, Rule) {
    const struct {
        const char* content_type;
        const char* charset;
    } cases[] = {
        {"", "utf-8"},
        {"text/html", "utf-8"},
        {"text/html; charset=\"GBK\"", "GBK"},
        {"text/html;charset=", "utf-8"},
        {"text/html; Charset= \" big5 \" ", " big5 "},
        {"text/html; charset =gbk", "utf-8"},  // no "charset=" in it
        {"charset=koi8-r", "utf-8"},           // the part before the first ";" is the type
        {"text/html; q=1; CHARSET=iso-8859-1; charset=utf-8", "iso-8859-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_charset(c.content_type), c.charset) << c.content_type;
    }
}

TEST(DecodeBody, CharsetsAndReplacement) {
    EXPECT_EQ(decode_body("\xD6\xD0\xCE\xC4", "GBK"), "中文");
    EXPECT_EQ(decode_body("caf\xE9", "iso-8859-1"), "café");
    EXPECT_EQ(decode_body("ok\xFF", "utf-8"), "ok\uFFFD");
    EXPECT_THROW(decode_body("x", "no-such-charset"), std::runtime_error);
    EXPECT_EQ(decode_body("\xD6\xD0\xD6", "GBK"), "中\uFFFD");  // cut off at the end
    EXPECT_EQ(decode_body("a\x81\x20z", "Shift_JIS"), "a\uFFFD z");
}

// Any name a server sends reaches the converter; ICU's compound-text converter once took the
// process down on close, and a NUL inside a name used to open the charset named before it.
TEST(DecodeBody, UnusualCharsetNamesEndInTextOrARefusal) {
    EXPECT_EQ(decode_body("<title>ok</title>", "x11-compound-text"), "<title>ok</title>");
    EXPECT_NO_THROW(decode_body("\xD6\x63\x1B\x25\xFF", "x11compoundtext"));
    EXPECT_THROW(decode_body("ok", std::string("utf-8\0junk", 10)), std::runtime_error);
    EXPECT_THROW(decode_body("ok", "utf-8\t"), std::runtime_error);
}

WebResponse page(std::string body, std::string content_type = "text/html") {
    return WebResponse{"https://example.com/", 200, std::move(content_type), std::move(body)};
}

std::string examine_failure(const WebResponse& response) {
    try {
        examine_page(response);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(examined)";
}

TEST(ExaminePage, RecognitionAndSize) {
    EXPECT_EQ(examine_failure(page("{\"a\":1}", "application/json")), "这个地址返回的不是网页");
    EXPECT_EQ(examine_failure(page(" \n\t<!DOCTYPE HTML><p>x", "text/plain")), "(examined)");
    EXPECT_EQ(examine_failure(page("<HTML><p>x", "")), "(examined)");
    EXPECT_EQ(examine_failure(page("<p>x", "application/XHTML+xml")), "(examined)");
    EXPECT_EQ(examine_failure(page(std::string(MAX_PAGE_BYTES, ' '))), "(examined)");
    EXPECT_EQ(examine_failure(page(std::string(MAX_PAGE_BYTES + 1, ' '))),
              "网页内容过大，暂时无法检查");
    const WebCheckResult gbk =
        examine_page(page("<title>\xD6\xD0\xCE\xC4</title>", "text/html; charset=\"GBK\""));
    EXPECT_EQ(gbk.title, "中文");
}

TEST(ParsePage, EverythingFound) {
    const WebCheckResult r = parse_page(
        "<!doctype html><html LANG=\"zh-CN\"><head><title> 首页 &amp; 简介 </title>"
        "<meta name=\"Description\" content=\"  第一份  \"><meta name=description content=second>"
        "<meta name=\"viewport\" content=\"Width=Device-Width, initial-scale=1\"></head><body>"
        "<form></form><FORM/><a href=\"/x\">x</a><a>no link</a><a href=\"\">empty</a>"
        "<img src=a alt=\"图\"><img src=b/>"
        "<svg><title>图标</title><a href=\"#\">svg link</a></svg></body></html>");
    EXPECT_EQ(r.title, "首页 & 简介 图标");
    EXPECT_EQ(r.description, "第一份");
    EXPECT_EQ(r.language, "zh-CN");
    EXPECT_TRUE(r.has_mobile_viewport);
    EXPECT_EQ(r.form_count, 2);
    EXPECT_EQ(r.link_count, 2);
    EXPECT_EQ(r.image_count, 2);
    EXPECT_EQ(r.images_missing_alt, 1);
    EXPECT_EQ(r.summary, "有 1 张图片缺少文字说明");
}

TEST(ParsePage, NothingFoundGivesTheFourIssuesInOrder) {
    const WebCheckResult r = parse_page("<body><img src=a><img src=b alt=\"  \"><a>x</a>");
    EXPECT_EQ(r.title, "未设置标题");
    EXPECT_EQ(r.description, "未设置页面简介");
    EXPECT_EQ(r.language, "未标明");
    EXPECT_FALSE(r.has_mobile_viewport);
    EXPECT_EQ(r.link_count, 0);
    EXPECT_EQ(r.summary, "没有页面标题；没有页面简介；没有手机适配声明；有 2 张图片缺少文字说明");
}

TEST(ParsePage, EmptyFirstDescriptionLetsTheSecondCountAndLimitsCut) {
    const std::string long_title(200, 'T');
    const std::string long_description(400, 'D');
    const WebCheckResult r = parse_page("<title>" + long_title +
                                        "</title><meta name=description content=\"  \">"
                                        "<meta name=description content=\"" +
                                        long_description +
                                        "\">"
                                        "<meta name=viewport content=\"width=device-width\">");
    EXPECT_EQ(r.title, std::string(MAX_TITLE_LENGTH, 'T'));
    EXPECT_EQ(r.description, std::string(MAX_DESCRIPTION_LENGTH, 'D'));
    EXPECT_EQ(r.summary, "页面基础检查通过");
}

TEST(ParsePage, TokensCountAsWritten) {
    // Every start tag counts as written: nested forms, a repeated attribute's last value, a
    // later html tag, nothing inside comments or scripts, "<image>" is no img.
    const WebCheckResult r = parse_page(
        "<html lang=en><form><form><a href=x href=\"\"><p>text</p></a><image src=y>"
        "<!-- <img> <title>no</title> --><script>var s = '<img><a href=1>';</script>"
        "<html lang=fr><img alt='&#32;&nbsp;'><a href>bare</a><title>A &lt;b&gt; &amp</title>");
    EXPECT_EQ(r.form_count, 2);
    EXPECT_EQ(r.link_count, 0);
    EXPECT_EQ(r.image_count, 1);
    EXPECT_EQ(r.images_missing_alt, 1);
    EXPECT_EQ(r.language, "fr");
    EXPECT_EQ(r.title, "A <b> &");
}

TEST(ParsePage, DeeplyNestedPage) {
    std::string deep;
    for (int i = 0; i < 400000; ++i) {
        deep += "<div>";
    }
    const WebCheckResult r = parse_page("<title>deep</title>" + deep + "<img alt=x>");
    EXPECT_EQ(r.title, "deep");
    EXPECT_EQ(r.image_count, 1);
}

TEST(CheckWebpage, InjectedOpenerGetsTheNormalisedAddress) {
    std::string asked;
    const WebCheckResult r = check_webpage(
        " example.com/a ",
        [&](const std::string& url) {
            asked = url;
            return WebResponse{"https://example.com/final", 0, "text/html", "<title>t</title>"};
        },
        scripted);
    EXPECT_EQ(asked, "https://example.com/a");
    EXPECT_EQ(r.url, "https://example.com/final");
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.as_dict().dump(),
              R"({"url":"https://example.com/final","status_code":200,"title":"t",)"
              R"("description":"未设置页面简介","language":"未标明","has_mobile_viewport":false,)"
              R"("form_count":0,"link_count":0,"image_count":0,"images_missing_alt":0,)"
              R"("summary":"没有页面简介；没有手机适配声明"})");
}

TEST(CheckWebpage, RefusedAddressNeverReachesTheOpener) {
    bool opened = false;
    const auto opener = [&](const std::string&) {
        opened = true;
        return WebResponse{};
    };
    EXPECT_THROW(check_webpage("metadata.test", opener, scripted), std::runtime_error);
    EXPECT_THROW(check_webpage("", opener, scripted), std::invalid_argument);
    EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace qm
