/*
 * Loads ZIP archives from a file or from memory into a map of member names to contents, and writes
 * that map back, using libzip. A load unpacks into a local map and replaces the members only after
 * full success, so a failed load leaves the earlier ones in place. Both ways of saving share
 * writeMembers() and closeArchive(). Every load and save first resets the stored error, then keeps
 * the code and message of a failure for the getters and logs it. Limits have to be set before the
 * load they are meant for.
 */
#include "quern/zip_manager.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "quern/logger.h"

namespace kovra {

namespace {

// End-of-central-directory record of an archive without entries (libzip writes nothing for one).
const unsigned char kEmptyArchive[22] = {'P', 'K', 5, 6};

// zip_discard drops the handle without writing anything, which suits read-only archives and
// abandoned writes. A successful write must go through closeArchive(), or its changes are lost.
struct ArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// Drops one reference to a source. It may run only for a reference that no archive has taken over.
struct SourceFree {
    void operator()(zip_source_t* src) const { zip_source_free(src); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

// The message is a copy, because the text libzip returns belongs to the error object and goes away
// with it.
struct Failure {
    int code;
    std::string message;
};

Failure fromError(zip_error_t* error)
{
    return {zip_error_code_zip(error), zip_error_strerror(error)};
}

Failure fromCode(int code)
{
    // zip_open reports a bare code when there is no archive to ask, so a temporary error object
    // supplies the text. It has to live until fromError() has copied the message.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Failure f = fromError(&error);
    zip_error_fini(&error);
    return f;
}

// Must be called while the archive is still open, since the error is stored inside it.
Failure fromArchive(zip_t* za) { return fromError(zip_get_error(za)); }

// A member name must stay inside the folder the archive is unpacked into.
bool safeMemberName(const std::string& name)
{
    if (name.empty() || name.front() == '/' || name.front() == '\\' || name.find('\0') != std::string::npos)
        return false;
    if (name.size() > 1 && name[1] == ':')
        return false;  // drive letter
    // Looks at the parts between slashes of either kind. Only a part that is exactly ".." is
    // refused: "a/../b" and "a/.." fail, "a..b" passes.
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// Unpacks all members. On false, failure is filled in and members may hold a part of the archive,
// which is why the callers pass a local map.
bool readMembers(zip_t* za, const ZipManager::Limits& limits, std::map<std::string, OctStr>& members,
                 Failure& failure)
{
    zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0) {
        failure = fromArchive(za);
        return false;
    }
    // The count is checked before anything is unpacked.
    if (static_cast<std::uint64_t>(count) > limits.maxEntries) {
        failure = {ZIP_ER_INCONS, "Too many members in the archive: " + std::to_string(count)};
        return false;
    }
    std::uint64_t total = 0;
    std::vector<unsigned char> chunk(64 * 1024);
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // An entry whose data or name cannot be read is skipped and does not fail the load.
        if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || st.name == nullptr)
            continue;
        std::string name = st.name;
        if (!safeMemberName(name)) {
            failure = {ZIP_ER_INCONS, "Refused member name: " + name};
            return false;
        }
        // back() is valid here because an empty name was refused above. Folders do not enter the
        // map; writeMembers() derives them from the member names.
        if (name.back() == '/')
            continue;  // directory entry
        // The declared size comes from the archive: check it, then check what really comes out.
        if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.maxEntrySize) {
            failure = {ZIP_ER_INCONS, "Member too large: " + name};
            return false;
        }
        // The deleter closes the member on all the returns below, before the archive itself is
        // discarded by the caller.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(za, i, 0), zip_fclose);
        if (!file) {
            failure = fromArchive(za);
            return false;
        }
        OctStr content;
        for (;;) {
            zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
            if (n < 0) {
                failure = fromError(zip_file_get_error(file.get()));
                return false;
            }
            if (n == 0)
                break;
            // Counts over all members, so that many members of allowed size still cannot exceed
            // the total limit.
            total += static_cast<std::uint64_t>(n);
            const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : limits.maxEntrySize;
            // The lower of declared size and limit applies: a member declared with 100 bytes fails
            // at byte 101, and one without a declared size is held to the limit alone. Checking
            // before the append keeps the content within that bound.
            if (content.size() + static_cast<std::uint64_t>(n) > std::min(declared, limits.maxEntrySize)) {
                failure = {ZIP_ER_INCONS, "Member too large: " + name};
                return false;
            }
            if (total > limits.maxTotalSize) {
                failure = {ZIP_ER_INCONS, "Archive content too large"};
                return false;
            }
            content.append(chunk.data(), static_cast<OctStr::size_type>(n));
        }
        // emplace keeps the first of two members with the same name. The later one has still been
        // unpacked and counted in the total.
        members.emplace(std::move(name), std::move(content));
    }
    return true;
}

// Adds the members to an archive opened for writing: one directory entry per folder, then every
// member, empty ones included, deflated at level 9.
bool writeMembers(zip_t* za, const std::map<std::string, OctStr>& members, Failure& failure)
{
    std::set<std::string> folders;
    for (const auto& [name, content] : members) {
        auto slash = name.rfind('/');
        if (slash != std::string::npos) {
            std::string folder = name.substr(0, slash + 1);
            // Only the direct folder is added: "a/b/c.txt" gives "a/b/" but not "a/". The set
            // stops a second member of the same folder from adding it again, which libzip would
            // report as an error.
            if (folders.insert(folder).second && zip_dir_add(za, folder.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
                failure = fromArchive(za);
                return false;
            }
        }
        // With 0 as last argument libzip neither copies nor frees the buffer, and it reads it only
        // in zip_close. The map must therefore stay unchanged until the archive is closed.
        zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
        if (!src) {
            failure = fromArchive(za);
            return false;
        }
        zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The archive owns the source only after a successful add; on failure it is still ours
            // to free.
            zip_source_free(src);
            failure = fromArchive(za);
            return false;
        }
        if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0) {
            failure = fromArchive(za);
            return false;
        }
    }
    return true;
}

bool closeArchive(Archive& za, Failure& failure)
{
    // The compressing and writing happen here, so errors with the data or the target can appear
    // this late. On failure the handle stays valid and its error can be read.
    if (zip_close(za.get()) != 0) {
        failure = fromArchive(za.get());
        return false;  // the deleter discards it
    }
    // zip_close has already freed the handle, so the deleter must not see it again.
    za.release();
    return true;
}

}  // namespace

bool ZipManager::loadFromFile(const std::string& path)
{
    m_errorCode = 0;
    m_errorMessage.clear();
    int code = 0;
    // The error arrives through code because a failed open gives no archive that could hold it.
    Archive za(zip_open(path.c_str(), ZIP_RDONLY, &code));
    Failure failure{};
    std::map<std::string, OctStr> members;
    if (!za) {
        failure = fromCode(code);
    } else if (readMembers(za.get(), m_limits, members, failure)) {
        m_members = std::move(members);
        return true;
    }
    m_errorCode = failure.code;
    m_errorMessage = failure.message;
    KOVRA_LOG_ERROR("Loading zip file {} failed: {}", path, m_errorMessage);
    return false;
}

bool ZipManager::loadFromMem(const OctStr& archive)
{
    m_errorCode = 0;
    m_errorMessage.clear();
    Failure failure{};
    zip_error_t error;
    zip_error_init(&error);
    // The source points into the caller's bytes without copying them. They outlive it, as the
    // archive is closed before this function returns.
    Source src(zip_source_buffer_create(archive.data(), archive.size(), 0, &error));
    Archive za;
    if (src) {
        // A successful open takes over the source; after a failed one it still belongs to src.
        za.reset(zip_open_from_source(src.get(), ZIP_RDONLY, &error));
        if (za)
            src.release();  // now owned by the archive
    }
    std::map<std::string, OctStr> members;
    if (!za) {
        // Covers both a failed source and a failed open, since they report into the same error
        // object.
        failure = fromError(&error);
    } else if (readMembers(za.get(), m_limits, members, failure)) {
        zip_error_fini(&error);
        m_members = std::move(members);
        return true;
    }
    zip_error_fini(&error);
    m_errorCode = failure.code;
    m_errorMessage = failure.message;
    KOVRA_LOG_ERROR("Loading zip data failed: {}", m_errorMessage);
    return false;
}

bool ZipManager::saveToFile(const std::string& path)
{
    m_errorCode = 0;
    m_errorMessage.clear();
    Failure failure{};
    if (m_members.empty()) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(kEmptyArchive), sizeof kEmptyArchive);
        // Closing before the test brings errors from the final flush into the stream's state.
        out.close();
        if (out)
            return true;
        failure = fromCode(ZIP_ER_WRITE);
    } else {
        int code = 0;
        // ZIP_TRUNCATE ignores what an existing file contains. The file is not replaced until
        // zip_close, so a failure in writeMembers() leaves it as it was.
        Archive za(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
        if (!za)
            failure = fromCode(code);
        else if (writeMembers(za.get(), m_members, failure) && closeArchive(za, failure))
            return true;
    }
    m_errorCode = failure.code;
    m_errorMessage = failure.message;
    KOVRA_LOG_ERROR("Writing zip file {} failed: {}", path, m_errorMessage);
    return false;
}

OctStr ZipManager::saveToMem()
{
    m_errorCode = 0;
    m_errorMessage.clear();
    if (m_members.empty())
        return OctStr(kEmptyArchive, sizeof kEmptyArchive);
    Failure failure{};
    zip_error_t error;
    zip_error_init(&error);
    // An empty buffer source that libzip can also write to; it grows as the archive is written.
    Source src(zip_source_buffer_create(nullptr, 0, 0, &error));
    OctStr result;
    bool ok = false;
    if (!src) {
        failure = fromError(&error);
    } else {
        // There are two references from here on. The open takes one and closing the archive drops
        // it, while src keeps the other so that the finished bytes can be read back.
        zip_source_keep(src.get());  // survives the archive's close, holding the bytes
        Archive za(zip_open_from_source(src.get(), ZIP_TRUNCATE, &error));
        if (!za) {
            // A failed open takes no reference, so both are still held here; the deleter of src
            // drops the second one.
            zip_source_free(src.get());  // drop the extra reference
            failure = fromError(&error);
        } else if (writeMembers(za.get(), m_members, failure) && closeArchive(za, failure)) {
            zip_int64_t size = -1;
            if (zip_source_open(src.get()) == 0) {
                // The length is found by going to the end and asking for the position; the read
                // then needs the way back to the start.
                if (zip_source_seek(src.get(), 0, SEEK_END) == 0 && (size = zip_source_tell(src.get())) >= 0 &&
                    zip_source_seek(src.get(), 0, SEEK_SET) == 0) {
                    result = OctStr(OctStr::bytes_type(static_cast<std::size_t>(size), 0));
                    // A short read counts as a failure, which size = -1 passes on to the check
                    // below.
                    if (zip_source_read(src.get(), result.data(), static_cast<zip_uint64_t>(size)) != size)
                        size = -1;
                }
                zip_source_close(src.get());
            }
            if (size < 0) {
                failure = fromError(zip_source_error(src.get()));
                result.clear();
            } else {
                ok = true;
            }
        }
    }
    // Comes after the last use of the error object, whose text fromError() has copied by then.
    zip_error_fini(&error);
    if (!ok) {
        m_errorCode = failure.code;
        m_errorMessage = failure.message;
        KOVRA_LOG_ERROR("Writing zip data failed: {}", m_errorMessage);
        return {};
    }
    return result;
}

// A name that is already present keeps its old content; to replace it, call removeFile() first.
void ZipManager::addFile(const std::string& name, const OctStr& content) { m_members.emplace(name, content); }

OctStr ZipManager::getFile(const std::string& name) const
{
    auto it = m_members.find(name);
    // A missing member and an empty one both give an empty result; getAllFileNames() tells them
    // apart.
    return it == m_members.end() ? OctStr{} : it->second;
}

void ZipManager::removeFile(const std::string& name) { m_members.erase(name); }

void ZipManager::clear() { m_members.clear(); }

std::size_t ZipManager::size() const { return m_members.size(); }

std::vector<std::string> ZipManager::getAllFileNames() const
{
    std::vector<std::string> names;
    names.reserve(m_members.size());
    // The map is ordered, so the names come out sorted.
    for (const auto& entry : m_members)
        names.push_back(entry.first);
    return names;
}

std::set<std::string> ZipManager::getDirectories() const
{
    std::set<std::string> folders;
    for (const auto& entry : m_members) {
        auto slash = entry.first.rfind('/');
        // Follows the same rule as writeMembers(): the direct folder with its trailing slash, and
        // nothing for a member at the top level.
        if (slash != std::string::npos)
            folders.insert(entry.first.substr(0, slash + 1));
    }
    return folders;
}

// Describes the latest load or save and is 0 after a success; adding, reading or removing members
// does not change it.
int ZipManager::getLatestErrorCode() const { return m_errorCode; }

std::string ZipManager::getLatestErrorMessage() const { return m_errorMessage; }

// Takes effect with the next load. Members already held are not checked again, and saving does not
// look at the limits.
void ZipManager::setLimits(const Limits& limits) { m_limits = limits; }

const ZipManager::Limits& ZipManager::getLimits() const { return m_limits; }

}  // namespace kovra
