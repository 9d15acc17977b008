// SPDX-License-Identifier: GPL-3.0-or-later
#include "url/url.hpp"

#include <uriparser/Uri.h>

namespace novarik {

namespace {

// Splits URL text into owned strings: uriparser marks the ranges and PartsOf copies them out.
// ParseUrl and ParseOriginForm each copy their input into a local string, build a Parsed on it and
// pass its result to PartsOf. The ranges point into that string, so it has to outlive the Parsed
// and be left unchanged meanwhile. Range keeps an absent part (null start) apart from one that is
// present but empty.
std::optional<std::string> Range(const UriTextRangeA& r) {
    if (r.first == nullptr) return std::nullopt;
    return std::string(r.first, static_cast<std::size_t>(r.afterLast - r.first));
}

// Freed however the reading ends.
struct Parsed {
    UriUriA uri{};
    bool ok = false;
    explicit Parsed(const std::string& text) {
        const char* errorPos = nullptr;
        ok = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos) ==
             URI_SUCCESS;
    }
    ~Parsed() {
        // uriparser releases its own allocations when a parse fails, so there is something to free
        // only after a success.
        if (ok) uriFreeUriMembersA(&uri);
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};

UrlParts PartsOf(const UriUriA& uri) {
    UrlParts p;
    p.scheme = Range(uri.scheme).value_or("");
    p.userInfo = Range(uri.userInfo);
    if (auto host = Range(uri.hostText)) p.host = PercentDecoded(*host, false);
    p.port = Range(uri.portText);
    // Empty ranges may point at the library's own empty text: segments are copied, never
    // located in the text.
    std::string path;
    // With a host or an absolute path the first segment gets its '/' too; "mailto:a/b" has neither
    // and gives "a/b".
    const bool rooted = uri.hostText.first != nullptr || uri.absolutePath == URI_TRUE;
    for (const UriPathSegmentA* s = uri.pathHead; s != nullptr; s = s->next) {
        if (rooted || s != uri.pathHead) path += '/';
        path += Range(s->text).value_or("");
    }
    p.path = PercentDecoded(path, false);
    // Left encoded: once decoded, a %26 inside a value could not be told from the '&' between
    // parameters.
    p.query = Range(uri.query);
    p.fragment = Range(uri.fragment);
    return p;
}

}  // namespace

std::string UrlParts::User() const {
    if (!userInfo) return {};
    // Cut at the first ':' before decoding, so an encoded colon stays in the name: "a%3Ab:c" gives
    // "a:b". Without a ':' the whole text is the user.
    return PercentDecoded(userInfo->substr(0, userInfo->find(':')), false);
}

bool UrlParts::HasPassword() const {
    return userInfo && userInfo->find(':') != std::string::npos;
}

std::string PercentDecoded(std::string_view text, bool plusToSpace) {
    std::string s(text);
    // Unescaping never lengthens the text, so it can work inside the copy; the returned end gives
    // the new length, 3 for "a%20b".
    const char* end =
        uriUnescapeInPlaceExA(s.data(), plusToSpace ? URI_TRUE : URI_FALSE, URI_BR_DONT_TOUCH);
    s.resize(static_cast<std::size_t>(end - s.data()));
    return s;
}

std::optional<UrlParts> ParseUrl(std::string_view text) {
    const std::string owned(text);
    const Parsed parsed(owned);
    // uriparser also accepts relative references such as "a/b", hence the separate check for a
    // scheme.
    if (!parsed.ok || parsed.uri.scheme.first == nullptr) return std::nullopt;
    return PartsOf(parsed.uri);
}

std::optional<UrlParts> ParseOriginForm(std::string_view target) {
    if (target.empty() || target.front() != '/') return std::nullopt;
    // Behind an authority of its own, so that "//x" stays a path, as origin form has it.
    const std::string owned = "http://h" + std::string(target);
    const Parsed parsed(owned);
    if (!parsed.ok || parsed.uri.fragment.first != nullptr) return std::nullopt;
    UrlParts p = PartsOf(parsed.uri);
    p.scheme.clear();
    p.host.reset();
    return p;
}

}  // namespace novarik
