// Security of the named objects: the process's account, descriptors in their string form, the owner and DACL of an
// object, the access check when an object is opened or created again, and GetSecurityInfo for the owner and the
// DACL, which it hands out in the binary layout Windows does, so that a caller walks it with GetAce.
//
// The account stands for the process's token: its SID, the Everyone group, and the Administrators group when the
// account is an administrator (SYSTEM always is). Objects created without a descriptor get the token's defaults,
// as on Windows: the account as owner (the Administrators group for an administrator other than SYSTEM), and a DACL granting everything to the account, SYSTEM and, for an
// administrator, the Administrators group.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "kernel.h"
#include "vlwin32_test.h"

namespace vlw32 {
namespace {

constexpr char kSystemSid[] = "S-1-5-18";
constexpr char kAdministratorsSid[] = "S-1-5-32-544";
constexpr char kEveryoneSid[] = "S-1-1-0";
constexpr char kAuthenticatedUsersSid[] = "S-1-5-11";

constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kEventAll = 0x001F0003u;
constexpr DWORD kMutexAll = 0x001F0001u;
constexpr DWORD kThreadAll = 0x001FFFFFu;

struct Account {
    std::string sid = kSystemSid;  // empty: objects made without a descriptor have no owner (Wine's way)
    bool administrator = true;
};

Account& account() {
    static Account* a = new Account;
    return *a;
}

std::vector<std::string> tokenSids() {
    const Account& a = account();
    std::vector<std::string> sids{kEveryoneSid};
    if (!a.sid.empty()) sids.push_back(a.sid);
    if (a.sid != kSystemSid && !a.sid.empty()) sids.push_back(kAuthenticatedUsersSid);
    if (a.administrator || a.sid == kSystemSid) sids.push_back(kAdministratorsSid);
    return sids;
}

bool inToken(const std::string& sid) {
    for (const std::string& s : tokenSids())
        if (s == sid) return true;
    return false;
}

// A descriptor made by ConvertStringSecurityDescriptorToSecurityDescriptorA, or the owner GetSecurityInfo returns.
struct Descriptor {
    bool hasOwner = false;
    std::string owner;
    bool hasDacl = false;
    std::vector<KAce> dacl;  // generic rights kept as written; mapped when applied to an object
    std::vector<BYTE> ownerSid;  // GetSecurityInfo's binary owner, which the returned PSID points into
    std::vector<DWORD> daclBlock;  // GetSecurityInfo's binary DACL (DWORD-aligned), which the returned PACL points at
};

// Blocks handed out to be freed with LocalFree.
enum class BlockKind { Descriptor, String };
std::mutex g_blocksLock;
std::map<void*, BlockKind>& blocks() {
    static auto* b = new std::map<void*, BlockKind>;
    return *b;
}
void keepBlock(void* p, BlockKind kind) {
    std::lock_guard<std::mutex> lk(g_blocksLock);
    blocks()[p] = kind;
}

const char* sidAlias(const std::string& alias) {
    if (alias == "SY") return kSystemSid;
    if (alias == "BA") return kAdministratorsSid;
    if (alias == "WD") return kEveryoneSid;
    if (alias == "AU") return kAuthenticatedUsersSid;
    return nullptr;
}

bool parseSid(const std::string& text, std::string* sid) {
    if (const char* known = sidAlias(text)) {
        *sid = known;
        return true;
    }
    if (text.compare(0, 4, "S-1-") != 0 || text.size() < 5) return false;
    for (char c : text.substr(4))
        if (!(c == '-' || (c >= '0' && c <= '9'))) return false;
    *sid = text;
    return true;
}

bool parseRights(const std::string& text, DWORD* mask) {
    *mask = 0;
    if (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0) {
        char* end = nullptr;
        *mask = static_cast<DWORD>(std::strtoul(text.c_str() + 2, &end, 16));
        return end != nullptr && *end == '\0' && text.size() > 2;
    }
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        std::string r = text.substr(i, 2);
        if (r == "GA") *mask |= kGenericAll;
        else if (r == "GR") *mask |= kGenericRead;
        else if (r == "GW") *mask |= kGenericWrite;
        else if (r == "GX") *mask |= kGenericExecute;
        else if (r == "RC") *mask |= READ_CONTROL;
        else if (r == "SD") *mask |= DELETE;
        else if (r == "WD") *mask |= WRITE_DAC;
        else if (r == "WO") *mask |= WRITE_OWNER;
        else return false;
    }
    return true;
}

// "O:sid", "G:sid" (kept by no object here) and "D:flags(A;;rights;;;sid)..." in any order.
bool parseDescriptor(const std::string& text, Descriptor* d) {
    size_t i = 0;
    while (i < text.size()) {
        if (i + 1 >= text.size() || text[i + 1] != ':') return false;
        char part = text[i];
        i += 2;
        // The part runs to the next "X:" outside an entry's parentheses.
        size_t end = i;
        int depth = 0;
        while (end < text.size()) {
            char c = text[end];
            if (c == '(') depth++;
            if (c == ')') depth--;
            if (depth == 0 && end + 1 < text.size() && text[end + 1] == ':' &&
                (c == 'O' || c == 'G' || c == 'D' || c == 'S'))
                break;
            ++end;
        }
        std::string body = text.substr(i, end - i);
        i = end;
        if (part == 'O' || part == 'G') {
            std::string sid;
            if (!parseSid(body, &sid)) return false;
            if (part == 'O') d->hasOwner = true, d->owner = sid;
            continue;
        }
        if (part != 'D') return false;
        d->hasDacl = true;
        size_t p = 0;
        while (p < body.size() && body[p] != '(') {
            if (body.compare(p, 2, "AI") == 0 || body.compare(p, 2, "AR") == 0) p += 2;
            else if (body[p] == 'P') p += 1;
            else return false;
        }
        while (p < body.size()) {
            if (body[p] != '(') return false;
            size_t close = body.find(')', p);
            if (close == std::string::npos) return false;
            std::vector<std::string> fields;
            std::string entry = body.substr(p + 1, close - p - 1);
            size_t start = 0;
            for (;;) {
                size_t semi = entry.find(';', start);
                fields.push_back(entry.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
                if (semi == std::string::npos) break;
                start = semi + 1;
            }
            if (fields.size() != 6 || fields[0] != "A" || !fields[1].empty()) return false;
            KAce ace;
            if (!parseRights(fields[2], &ace.mask) || !parseSid(fields[5], &ace.sid)) return false;
            d->dacl.push_back(ace);
            p = close + 1;
        }
    }
    return true;
}

std::vector<BYTE> binarySid(const std::string& text) {
    std::vector<DWORD> parts;
    size_t start = 4;  // past "S-1-"
    while (start <= text.size()) {
        size_t dash = text.find('-', start);
        parts.push_back(static_cast<DWORD>(std::strtoul(text.c_str() + start, nullptr, 10)));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    std::vector<BYTE> sid(8 + 4 * (parts.size() - 1));
    sid[0] = 1;
    sid[1] = static_cast<BYTE>(parts.size() - 1);
    sid[7] = static_cast<BYTE>(parts[0]);  // the authority, six bytes big-endian; all of this system's fit in one
    for (size_t n = 1; n < parts.size(); ++n) std::memcpy(&sid[8 + 4 * (n - 1)], &parts[n], 4);
    return sid;
}

std::string sidText(const void* sid) {
    const BYTE* b = static_cast<const BYTE*>(sid);
    unsigned long long authority = 0;
    for (int n = 2; n < 8; ++n) authority = (authority << 8) | b[n];
    std::string text = "S-" + std::to_string(b[0]) + "-" + std::to_string(authority);
    for (BYTE n = 0; n < b[1]; ++n) {
        DWORD sub;
        std::memcpy(&sub, b + 8 + 4 * n, 4);
        text += "-" + std::to_string(sub);
    }
    return text;
}

// The object's DACL as an ACL header followed by one ACCESS_ALLOWED_ACE per entry, each SID at SidStart.
std::vector<DWORD> binaryDacl(const std::vector<KAce>& dacl) {
    std::vector<BYTE> bytes(sizeof(ACL));
    for (const KAce& entry : dacl) {
        std::vector<BYTE> sid = binarySid(entry.sid);
        ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0,
                          static_cast<WORD>(offsetof(ACCESS_ALLOWED_ACE, SidStart) + sid.size())};
        size_t at = bytes.size();
        bytes.resize(at + header.AceSize);
        std::memcpy(&bytes[at], &header, sizeof header);
        std::memcpy(&bytes[at + offsetof(ACCESS_ALLOWED_ACE, Mask)], &entry.mask, sizeof entry.mask);
        std::memcpy(&bytes[at + offsetof(ACCESS_ALLOWED_ACE, SidStart)], sid.data(), sid.size());
    }
    ACL header{ACL_REVISION, 0, static_cast<WORD>(bytes.size()), static_cast<WORD>(dacl.size()), 0};
    std::memcpy(bytes.data(), &header, sizeof header);
    std::vector<DWORD> block((bytes.size() + 3) / 4);
    std::memcpy(block.data(), bytes.data(), bytes.size());
    return block;
}

// An administrator's token makes the Administrators group the owner of what it creates; SYSTEM and users own
// their objects themselves.
std::string defaultOwner() {
    const Account& a = account();
    return a.administrator && a.sid != kSystemSid && !a.sid.empty() ? kAdministratorsSid : a.sid;
}

std::vector<KAce> defaultDacl() {
    const Account& a = account();
    std::vector<KAce> dacl{{a.sid, kGenericAll}};
    if (a.sid != kSystemSid) dacl.push_back({kSystemSid, kGenericAll});
    if (a.administrator || a.sid == kSystemSid) dacl.push_back({kAdministratorsSid, kGenericAll});
    return dacl;
}

}  // namespace

DWORD allAccess(KType type) {
    switch (type) {
        case KType::Event: return kEventAll;
        case KType::Mutex: return kMutexAll;
        case KType::Thread: return kThreadAll;
    }
    return 0;
}

DWORD mapGenericRights(KType type, DWORD access) {
    // The generic mapping of each type: read queries the state, execute waits, all is every right.
    DWORD query = type == KType::Thread ? 0x0048u : 0x0001u;
    DWORD modify = type == KType::Event ? EVENT_MODIFY_STATE : 0;
    DWORD mapped = access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
    if (access & kGenericRead) mapped |= READ_CONTROL | query;
    if (access & kGenericWrite) mapped |= READ_CONTROL | modify;
    if (access & kGenericExecute) mapped |= READ_CONTROL | SYNCHRONIZE;
    if (access & kGenericAll) mapped |= allAccess(type);
    return mapped;
}

bool applyCreationSecurity(KObject* fresh, const SECURITY_ATTRIBUTES* attributes) {
    const Account& a = account();
    const Descriptor* given = nullptr;
    if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
        std::lock_guard<std::mutex> lk(g_blocksLock);
        auto found = blocks().find(attributes->lpSecurityDescriptor);
        if (found == blocks().end() || found->second != BlockKind::Descriptor) {
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
            return false;
        }
        given = static_cast<const Descriptor*>(attributes->lpSecurityDescriptor);
    }
    if (given != nullptr && given->hasOwner) {
        // A token may make itself or one of its owner groups the owner, nobody else: Administrators only for an
        // administrator.
        bool mayOwn = given->owner == a.sid || (given->owner == kAdministratorsSid && inToken(kAdministratorsSid));
        if (!mayOwn) {
            SetLastError(ERROR_INVALID_OWNER);
            return false;
        }
        fresh->ownerSid = given->owner;
    } else {
        fresh->ownerSid = defaultOwner();
    }
    if (a.sid.empty() && given == nullptr) {
        fresh->hasDacl = false;  // Wine's way: no descriptor at all
        return true;
    }
    fresh->hasDacl = true;
    fresh->dacl = given != nullptr && given->hasDacl ? given->dacl : defaultDacl();
    for (KAce& ace : fresh->dacl) ace.mask = mapGenericRights(fresh->type, ace.mask);
    return true;
}

bool accessGranted(const KObject* object, DWORD access) {
    if (!object->hasDacl) return true;
    DWORD granted = 0;
    for (const KAce& ace : object->dacl)
        if (inToken(ace.sid)) granted |= ace.mask;
    // The owner may always read and change the descriptor.
    if (!object->ownerSid.empty() && inToken(object->ownerSid)) granted |= READ_CONTROL | WRITE_DAC;
    return (access & ~granted) == 0;
}

}  // namespace vlw32

using namespace vlw32;

extern "C" void vlw32SetAccount(const char* sid, BOOL administrator) {
    std::unique_lock<std::mutex> lk(kernel().lock);
    account().sid = sid != nullptr ? sid : "";
    account().administrator = administrator != FALSE;
}

extern "C" BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                                            PSECURITY_DESCRIPTOR* descriptor,
                                                                            ULONG* size) {
    if (text == nullptr || descriptor == nullptr || revision != SDDL_REVISION_1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* d = new Descriptor;
    if (!parseDescriptor(text, d)) {
        delete d;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    keepBlock(d, BlockKind::Descriptor);
    *descriptor = d;
    if (size != nullptr) *size = static_cast<ULONG>(sizeof(Descriptor));
    return TRUE;
}

extern "C" DWORD WINAPI GetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner,
                                        PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
    if (type != SE_KERNEL_OBJECT) return ERROR_INVALID_PARAMETER;
    // The owner and the DACL are handed out; the group and the SACL are answered as absent. An object without a
    // DACL answers a null one, which grants everyone everything.
    if (group != nullptr) *group = nullptr;
    if (dacl != nullptr) *dacl = nullptr;
    if (sacl != nullptr) *sacl = nullptr;
    bool daclFound = false;
    auto* d = new Descriptor;
    {
        std::unique_lock<std::mutex> lk = enterKernel();
        KObject* o = lookupHandle(object);
        if (o == nullptr) {
            delete d;
            return ERROR_INVALID_HANDLE;
        }
        if ((what & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) != 0 &&
            (handleAccess(object) & READ_CONTROL) == 0) {
            delete d;
            return ERROR_ACCESS_DENIED;
        }
        d->hasOwner = !o->ownerSid.empty();
        d->owner = o->ownerSid;
        if ((what & DACL_SECURITY_INFORMATION) && o->hasDacl) {
            d->daclBlock = binaryDacl(o->dacl);
            daclFound = true;
        }
    }
    if (d->hasOwner) d->ownerSid = binarySid(d->owner);
    if (owner != nullptr) *owner = (what & OWNER_SECURITY_INFORMATION) && d->hasOwner ? d->ownerSid.data() : nullptr;
    if (dacl != nullptr && daclFound) *dacl = reinterpret_cast<PACL>(d->daclBlock.data());
    if (descriptor != nullptr) {
        keepBlock(d, BlockKind::Descriptor);
        *descriptor = d;
    } else {
        // Without the descriptor the caller could not free what the owner or the DACL points into: Windows asks
        // for it too.
        if ((owner != nullptr && *owner != nullptr) || (dacl != nullptr && *dacl != nullptr)) {
            delete d;
            if (owner != nullptr) *owner = nullptr;
            if (dacl != nullptr) *dacl = nullptr;
            return ERROR_INVALID_PARAMETER;
        }
        delete d;
    }
    return ERROR_SUCCESS;
}

extern "C" BOOL WINAPI GetAce(PACL acl, DWORD index, LPVOID* ace) {
    if (acl == nullptr || ace == nullptr || index >= acl->AceCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BYTE* at = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    BYTE* end = reinterpret_cast<BYTE*>(acl) + acl->AclSize;
    for (DWORD n = 0;; ++n) {
        ACE_HEADER header;
        if (at + sizeof header > end) break;
        std::memcpy(&header, at, sizeof header);
        if (header.AceSize < sizeof header || at + header.AceSize > end) break;
        if (n == index) {
            *ace = at;
            return TRUE;
        }
        at += header.AceSize;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

extern "C" BOOL WINAPI IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    if (sid == nullptr) return FALSE;
    std::string text = sidText(sid);
    switch (type) {
        case WinWorldSid: return text == kEveryoneSid;
        case WinLocalSystemSid: return text == kSystemSid;
        case WinBuiltinAdministratorsSid: return text == kAdministratorsSid;
    }
    return FALSE;
}

extern "C" BOOL WINAPI ConvertSidToStringSidA(PSID sid, LPSTR* text) {
    if (sid == nullptr || text == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string s = sidText(sid);
    char* out = new char[s.size() + 1];
    std::memcpy(out, s.c_str(), s.size() + 1);
    keepBlock(out, BlockKind::String);
    *text = out;
    return TRUE;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL block) {
    if (block == nullptr) return nullptr;
    std::lock_guard<std::mutex> lk(g_blocksLock);
    auto found = blocks().find(block);
    if (found == blocks().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return block;
    }
    if (found->second == BlockKind::Descriptor) delete static_cast<Descriptor*>(block);
    else delete[] static_cast<char*>(block);
    blocks().erase(found);
    return nullptr;
}
