/*
 * Collects the parts of an HTTP request through chained setters and turns them into a transfer of
 * the global curl handler. request() creates the transfer, sets headers, URL, method, body and TLS
 * files in turn, starts it and returns its id without waiting. The result comes later through the
 * global event, which reaches the subscribers of all handlers, so takeTransfer() tells whether an
 * id belongs to this object. The settings stay after a request and serve the next one until they
 * are cleared.
 */
#include "network/curl/curl_handler.h"

#include <string.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <optional>

#include "network/url_util.h"
#include "quern/exception.h"
#include "quern/file_util.h"
#include "quern/logger.h"
#include "quern/station_file.h"

namespace kovra::network {

using curl::CurlGlobalHandler;

namespace {

// Process lifetime: a counter.
std::atomic<std::uint64_t> g_nextOwner{1};

// The prefix must be given in lower case, as only the text is converted. The cast is needed
// because std::tolower is undefined for negative char values.
bool startsWithNoCase(const std::string& text, const char* prefix)
{
    const std::size_t n = strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// libcurl's verbose output, into the library log. Credentials never reach the log: the values of
// authorisation headers are replaced, and no body is written.
int debugCallback(CURL*, curl_infotype type, char* data, std::size_t size, void*)
{
    const char* tag = nullptr;
    switch (type) {
    case CURLINFO_TEXT: tag = "*"; break;
    case CURLINFO_HEADER_IN: tag = "<"; break;
    case CURLINFO_HEADER_OUT: tag = ">"; break;
    // Body and TLS data end here, so only text and header lines go on.
    default: return 0;
    }
    // libcurl's data has no terminating zero, so the size has to be passed.
    const std::string text(data, size);
    // One call may bring several lines, and each gets its own log entry. For "a\nb" the first line
    // ends at 1 and the next starts at 2; the last one needs no line end.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // The name stays and the value goes: "Authorization: Bearer abc" becomes "Authorization:
        // [redacted]".
        if (startsWithNoCase(line, "authorization:") || startsWithNoCase(line, "proxy-authorization:"))
            line = line.substr(0, line.find(':') + 1) + " [redacted]";
        KOVRA_LOG_INFO("curl {} {}", tag, line);
    }
    return 0;
}

const StationFile::Item kTlsFile{"TLS file", "", StationFile::Kind::file, StationFile::Use::read};

// Content of a regular file, or nothing when it is missing or unreadable. A relative name is never
// looked up: it would be taken from the process's working directory, where anyone may put a file.
std::optional<std::string> readTlsFile(const std::string& path)
{
    // An empty name means that no file is configured; the callers decide whether that matters.
    if (path.empty())
        return std::nullopt;
    if (!std::filesystem::path(path).is_absolute()) {
        KOVRA_LOG_WARN("TLS file name {} is relative and no directory was given for it", path);
        return std::nullopt;
    }
    // What decides whom the station talks to is read only as the station's own.
    try {
        return readStationFile(path, kTlsFile);
    } catch (const StationFileRefused& e) {
        // Logged here because the caller gets the same empty result as for a missing file and
        // could not tell them apart.
        KOVRA_LOG_ERROR("The {}", e.what());
    } catch (const SysException&) {
    }
    return std::nullopt;
}

bool isHttps(const std::string& scheme)
{
    // With the length fixed at 5, the prefix test becomes a test for equality, so "httpsx" does
    // not pass.
    return scheme.size() == 5 && startsWithNoCase(scheme, "https");
}

// libcurl copies the blob; our copy of a key is wiped afterwards.
CURLcode setBlob(std::uint32_t id, CURLoption option, std::string& content, bool secret)
{
    // CURL_BLOB_COPY lets the content be wiped or destroyed as soon as the option is set.
    curl_blob blob{content.data(), content.size(), CURL_BLOB_COPY};
    const CURLcode rc = CurlGlobalHandler::getInstance().setCurlOption(id, option, &blob);
    // Unlike memset, explicit_bzero is not optimised away for memory that is not read again. It
    // runs whether or not the option was accepted.
    if (secret)
        explicit_bzero(content.data(), content.size());
    return rc;
}

}  // namespace

// The number tells this object's transfers from those of others, as transfer ids are reused.
CurlHandler::CurlHandler() : m_owner(g_nextOwner++) {}

// Unsubscribes first, so that the results of transfers dropped below no longer concern this
// object's subscribers. Transfers still running are cut off.
CurlHandler::~CurlHandler()
{
    auto& global = CurlGlobalHandler::getInstance();
    for (std::uint64_t id : m_subscriptionIds)
        global.unsubscribe(id);
    std::set<std::uint32_t> ids;
    {
        std::lock_guard<std::mutex> lock(m_idsMutex);
        // The ids are taken out under the lock and removed after it, so m_idsMutex is not held
        // while the global handler takes its own mutex.
        ids.swap(m_curlHandleIds);
    }
    for (std::uint32_t id : ids)
        global.removeCurlHandle(id, m_owner);
    global.resetTimestamp();
}

// Subscriptions, transfer ids and the owner number do not move: the source keeps them and cleans
// them up in its own destructor.
CurlHandler::CurlHandler(CurlHandler&& other) noexcept : m_owner(g_nextOwner++) { moveFrom(other); }

CurlHandler& CurlHandler::operator=(CurlHandler&& other) noexcept
{
    if (this != &other)
        moveFrom(other);
    return *this;
}

void CurlHandler::moveFrom(CurlHandler& other)
{
    m_headers = std::move(other.m_headers);
    m_data = std::move(other.m_data);
    m_files = std::move(other.m_files);
    m_httpMethod = other.m_httpMethod;
    m_url = other.m_url;
    m_contentType = other.m_contentType;
    m_authorizationToken = other.m_authorizationToken;
    // A moved-from container may still hold something, so the source is emptied explicitly.
    other.clearHeader();
    other.clearData();
    other.m_contentType.clear();
    other.m_authorizationToken.clear();
}

CurlHandler& CurlHandler::setHttpMethod(HttpMethod method)
{
    m_httpMethod = method;
    return *this;
}

CurlHandler& CurlHandler::setUrl(const std::string& url)
{
    m_url = url;
    return *this;
}

CurlHandler& CurlHandler::setAllowRedirect(bool allow)
{
    m_allowRedirect = allow;
    return *this;
}

CurlHandler& CurlHandler::setContentType(const std::string& value)
{
    appendHeader("Content-Type", value);
    m_contentType = value;
    return *this;
}

CurlHandler& CurlHandler::setAuthorizationToken(const std::string& token)
{
    appendHeader("Authorization", "Bearer " + token);
    m_authorizationToken = token;
    return *this;
}

CurlHandler& CurlHandler::appendHeader(const std::string& name, const std::string& value)
{
    m_headers.emplace(name, value);
    return *this;
}

CurlHandler& CurlHandler::removeHeader(const std::string& name)
{
    m_headers.erase(name);
    return *this;
}

// A second entry of the same name replaces the first, unlike appendFile(), which keeps both.
CurlHandler& CurlHandler::appendData(const std::string& name, const CurlData& entry)
{
    m_data[name] = entry;
    return *this;
}

CurlHandler& CurlHandler::removeData(const std::string& name)
{
    m_data.erase(name);
    return *this;
}

// A list and not a map, so several files can be sent under one field name.
CurlHandler& CurlHandler::appendFile(const std::string& name, const std::string& fileName, const std::string& content)
{
    m_files.emplace_back(name, CurlData{CurlData::kFile, content, fileName});
    return *this;
}

CurlHandler& CurlHandler::clearHeader()
{
    m_headers.clear();
    return *this;
}

CurlHandler& CurlHandler::clearData()
{
    m_data.clear();
    m_files.clear();
    return *this;
}

CurlHandler& CurlHandler::clearContentType()
{
    m_headers.erase("Content-Type");
    m_contentType.clear();
    return *this;
}

CurlHandler& CurlHandler::clearAuthorizationToken()
{
    m_headers.erase("Authorization");
    m_authorizationToken.clear();
    return *this;
}

// URL, method and redirect setting stay as they were, so a caller that reuses the object has to
// set them again.
CurlHandler& CurlHandler::clearAll()
{
    clearHeader();
    clearData();
    clearAuthorizationToken();
    clearContentType();
    return *this;
}

// The handler is called for the transfers of other objects too and has to check the id with
// takeTransfer(). The subscription ends with this object at the latest.
std::uint64_t CurlHandler::subscribe(const std::function<void(CurlResult&)>& handler)
{
    const std::uint64_t id = CurlGlobalHandler::getInstance().subscribe(handler);
    m_subscriptionIds.insert(id);
    return id;
}

void CurlHandler::unsubscribe(std::uint64_t id)
{
    CurlGlobalHandler::getInstance().unsubscribe(id);
    m_subscriptionIds.erase(id);
}

void CurlHandler::keepAliveGlobalHandlder() { CurlGlobalHandler::getInstance().keepAlive(); }

// True once for an id of this object. It also gives the id up, so the destructor no longer tries
// to remove that transfer.
bool CurlHandler::takeTransfer(std::uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_idsMutex);
    return m_curlHandleIds.erase(id) != 0;
}

std::size_t CurlHandler::getTransferCount()
{
    std::lock_guard<std::mutex> lock(m_idsMutex);
    return m_curlHandleIds.size();
}

// Returns 0 when no transfer could be set up, and then no result follows. Later failures, such as
// an unreadable CA file, still return the id and are reported through the subscribers.
std::uint32_t CurlHandler::request(const HttpOptions& options)
{
    KOVRA_LOG_ENTRY();
    auto& global = CurlGlobalHandler::getInstance();
    const std::uint32_t id = global.createCurlHandle(m_owner);
    if (id == 0)
        return 0;
    {
        // known before the transfer can finish, so its result is never taken for a stranger's
        std::lock_guard<std::mutex> lock(m_idsMutex);
        m_curlHandleIds.insert(id);
    }

    // Form fields: the URL's query parameters, unless a field of the name is set.
    const UrlInfo target = parseUrl(m_url);
    // With b=2 in the query and a field b set to 3, the field wins and b=3 is kept; names found
    // only in the query are added.
    std::map<std::string, std::string> fields;
    std::vector<std::pair<std::string, CurlData>> files;
    for (const auto& [name, value] : target.query)
        if (m_data.count(name) == 0)
            fields.emplace(name, value);
    // An entry of kind kFile becomes a file part and the rest become plain fields. Parts from
    // appendFile() follow after these.
    for (const auto& [name, entry] : m_data) {
        if (entry.kind == CurlData::kFile)
            files.emplace_back(name, entry);
        else
            fields[name] = entry.content;
    }
    files.insert(files.end(), m_files.begin(), m_files.end());
    const bool withBody = m_httpMethod != HttpMethod::GET;
    // One file part is enough to turn the whole body into a multipart form; without files the
    // fields are sent URL-encoded.
    const bool multipart = withBody && !files.empty();
    if (!withBody && !files.empty())
        KOVRA_LOG_WARN("A GET request sends no body: {} file part(s) left out", files.size());

    std::vector<std::string> lines;
    for (const auto& [name, value] : m_headers) {
        // libcurl writes the multipart type with its boundary itself
        if (multipart && name == "Content-Type" && value.empty())
            continue;
        lines.push_back(name + ": " + value);
    }
    global.setCurlHeader(id, lines);
    global.setCurlOption(id, CURLOPT_URL, m_url.c_str());

    // Null when the transfer is no longer there, for example after a reinit() on another thread.
    // The id is then given up again.
    CurlResult* record = global.getCurlResultObject(id);
    if (!record) {
        KOVRA_LOG_WARN("Could not request to SCMS. Reason : Result object not found.");
        takeTransfer(id);
        global.removeCurlHandle(id, m_owner);
        return 0;
    }

    // PUT and DELETE replace only the method word; the body options set below make libcurl send
    // the data as it would for a POST.
    switch (m_httpMethod) {
    case HttpMethod::DELETE: global.setCurlOption(id, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    case HttpMethod::PUT: global.setCurlOption(id, CURLOPT_CUSTOMREQUEST, "PUT"); break;
    case HttpMethod::POST: global.setCurlOption(id, CURLOPT_POST, 1L); break;
    default: global.setCurlOption(id, CURLOPT_HTTPGET, 1L); break;
    }
    if (multipart) {
        // every field and every file part goes into the form
        curl_mime* mime = curl_mime_init(global.getCurlHandle(id));
        for (const auto& [name, value] : fields) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, name.c_str());
            // libcurl copies the data, so the local maps may go when this method returns. The
            // explicit size lets a value contain zero bytes.
            curl_mime_data(part, value.data(), value.size());
        }
        for (const auto& [name, entry] : files) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, name.c_str());
            curl_mime_data(part, entry.content.data(), entry.content.size());
            // The file name is what marks the part as a file for the receiver.
            if (!entry.fileName.empty())
                curl_mime_filename(part, entry.fileName.c_str());
        }
        // From here the global handler owns the form and frees it, even if the id is no longer
        // idle.
        global.setCurlMime(id, mime);
    } else if (withBody) {
        // Kept in the record because CURLOPT_POSTFIELDS stores only the pointer. The string must
        // stay unchanged until the transfer is over.
        record->requestBody = convertToFormUrlEncoded(fields);
        global.setCurlOption(id, CURLOPT_POSTFIELDSIZE, static_cast<long>(record->requestBody.size()));
        global.setCurlOption(id, CURLOPT_POSTFIELDS, record->requestBody.c_str());
    }

    // In seconds for the whole transfer; libcurl takes 0 as no time limit.
    global.setCurlOption(id, CURLOPT_TIMEOUT, static_cast<long>(options.timeOut));
    global.setCurlOption(id, CURLOPT_FOLLOWLOCATION, m_allowRedirect ? 1L : 0L);
    global.setCurlOption(id, CURLOPT_VERBOSE, options.activateCurlLog ? 1L : 0L);
    if (options.activateCurlLog)
        global.setCurlOption(id, CURLOPT_DEBUGFUNCTION, &debugCallback);

    // Done before the start, so that a missing TLS file ends the request without a connection.
    const CURLcode tls = applyHttpOptions(id, options.tls, isHttps(target.scheme));
    if (tls != CURLE_OK) {
        global.failCurl(id, tls);
        return id;
    }
    if (!global.requestCurl(id)) {
        KOVRA_LOG_WARN("curl transfer({}) could not be started", id);
        // requestCurl() leaves a refused transfer idle, which failCurl() needs to deliver the
        // error.
        global.failCurl(id, CURLE_FAILED_INIT);
    }
    return id;
}

CURLcode CurlHandler::applyHttpOptions(std::uint32_t id, const TlsOptions& tls, bool https)
{
    auto& global = CurlGlobalHandler::getInstance();
    global.setCurlOption(id, CURLOPT_SSL_VERIFYPEER, (tls.verifyServer || tls.verifyClient) ? 1L : 0L);
    // With 2 libcurl requires the certificate to name the host of the URL; 0 turns that check off.
    global.setCurlOption(id, CURLOPT_SSL_VERIFYHOST, tls.verifyServer ? 2L : 0L);
    if (tls.verifyServer) {
        // The configured file is all the server is checked against, never the system's CA store: an
        // empty name trusts no CA at all.
        global.setCurlOption(id, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        global.setCurlOption(id, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        std::optional<std::string> ca = readTlsFile(tls.caCertPath);
        // A missing CA file fails the request only for an https URL; a plain http request goes on
        // without it.
        if (ca) {
            setBlob(id, CURLOPT_CAINFO_BLOB, *ca, false);
        } else if (https) {
            if (tls.caCertPath.empty())
                KOVRA_LOG_WARN("No CA file is configured for TLS: the server cannot be verified");
            else
                KOVRA_LOG_WARN("Failed to find CA cert path for TLS. Given path: {}", tls.caCertPath);
            return CURLE_SSL_CACERT_BADFILE;
        }
    }
    if (tls.verifyClient) {
        std::optional<std::string> cert = readTlsFile(tls.clientCertPath);
        std::optional<std::string> key = readTlsFile(tls.clientPrivateKeyPath);
        // Certificate and key are useful only as a pair, so one missing file fails an https
        // request.
        if ((!cert || !key) && https) {
            KOVRA_LOG_WARN("Failed to find Client certificate to verify TLS connection. Given path: "
                           "clientCertPath({}) clientPrivateKeyPath({})",
                           tls.clientCertPath, tls.clientPrivateKeyPath);
            // The key may have been read although the certificate was missing, so it is wiped on
            // this way out too.
            if (key)
                explicit_bzero(key->data(), key->size());
            return CURLE_SSL_CERTPROBLEM;
        }
        if (cert && key) {
            setBlob(id, CURLOPT_SSLCERT_BLOB, *cert, false);
            setBlob(id, CURLOPT_SSLKEY_BLOB, *key, true);
        } else if (key) {
            // Reached for a URL that is not https when only the key could be read: it is not used,
            // but still wiped.
            explicit_bzero(key->data(), key->size());
        }
    }
    return CURLE_OK;
}

}  // namespace kovra::network
