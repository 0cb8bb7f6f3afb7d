#pragma once
// The fake SCMS's back-end material for tests: certificates made by the openssl command line and
// JSON Web Tokens made by PyJWT (scms_pki.py lists the files), once per test program in a private
// temporary directory.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "test_support.hpp"

namespace v2x_fake {

class ScmsPki {
public:
    // The program's one set (made on first use).
    static const ScmsPki& get()
    {
        static const ScmsPki pki;
        return pki;
    }

    std::string path(const std::string& name) const { return m_dir / name; }

    std::string file(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        if (!in)
            throw std::runtime_error("missing test material " + name);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // A token like ctl_good.jwt (signed by the CTL signer under the root) over any payload.
    std::string signedToken(const std::string& payload) const
    {
        static int serial = 0;
        const std::string name = "payload" + std::to_string(++serial);
        {
            std::ofstream out(path(name), std::ios::binary);
            out << payload;
        }
        const std::string command = std::string("'") + V2X_PKI_PYTHON + "' '" + V2X_SCMS_PKI_SCRIPT + "' --sign '" +
                                    m_dir.path() + "' '" + path(name) + "' '" + path(name + ".jwt") + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("scms_pki.py --sign failed: " + command);
        return file(name + ".jwt");
    }

private:
    ScmsPki() : m_dir("scms_pki")
    {
        const std::string command = std::string("'") + V2X_PKI_PYTHON + "' '" + V2X_SCMS_PKI_SCRIPT + "' '" +
                                    m_dir.path() + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("scms_pki.py failed (needs openssl and python3-jwt): " + command);
    }

    v2x_test::TempDir m_dir;
};

}  // namespace v2x_fake
