/*
 * line_model.h - a plain line-by-line model of the 3.8 rewrite, as a
 * 1024-byte line buffer reads it: every piece tried against every rule in
 * order.  Slow and obvious, to check the rewriter's fast search against.
 */
#ifndef ZQ_TEST_CONFCARRY38_LINE_MODEL_H
#define ZQ_TEST_CONFCARRY38_LINE_MODEL_H

#include "blocks.h"

#include <algorithm>
#include <string>
#include <vector>

inline std::string modelRewrite(const std::string &in)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < in.size();) {
        size_t newline = in.find('\n', at);
        // A piece ends after its newline, after 1023 bytes (1024 less the terminator) or at the
        // end of the input, whichever comes first. A line of 1500 bytes becomes pieces of 1023 and
        // 477, which are matched separately, so an anchor lying across the cut is not found.
        size_t end = std::min({newline == std::string::npos ? in.size() : newline + 1, at + 1023, in.size()});
        pieces.push_back(in.substr(at, end - at));
        at = end;
    }
    struct Anchor {
        bool whole;
        std::string text;
    };
    // The index is the rule number, so the order of rows matters. A whole-line anchor includes the
    // newline: a final "[ssl]" without one does not match, while a partial anchor may sit anywhere
    // in the piece.
    const Anchor anchors[] = {
        {}, // rules count from 1
        {true, "# POST REQUESTS\n"}, {false, "post-max-read ="},
        {false, "# By default, the string 'Halvane' is used.\n"}, {false, "basic-auth-realm ="},
        {true, "[ssl]\n"}, {true, "[authentication-mechanisms]\n"}, {true, "[ssl-qop]\n"},
        {true, "[content]\n"}, {true, "# Page displayed after successful logout\n"}, {true, "[cgi]\n"},
        {true, "[script-filtering]\n"}, {false, "bind-pwd ="}, {false, "hv-user-name ="},
        {false, "# File containing Halvane configuration info\n"},
        {false, "# By default, Quorvex records the size of filtered pages"}, {false, "log-filtered-pages"},
        {false, "# The TCP port for the listener."}, {false, "tcp-port ="},
        {false, "# The UDP port for the listener."}, {false, "udp-port"}, {true, "[ldap]\n"},
        {false, "# The following block of entries enables the configuration of an LDAP"},
        {false, "io-buffer-size"}, {true, "[e-community-sso]\n"},
    };
    using namespace blocks;
    std::string out;
    std::string password;
    size_t next = 0;
    for (; next < pieces.size();) {
        const std::string line = pieces[next++];
        int rule = 25;
        // The search stops at the first hit, so the lowest rule number wins when a line holds
        // several anchors; 25 stands for no match.
        for (int r = 1; r <= 24 && rule == 25; ++r)
            if (anchors[r].whole ? line == anchors[r].text : line.find(anchors[r].text) != std::string::npos)
                rule = r;
        bool hash = line.find('#') != std::string::npos;
        // Without '=' the minimum picks the last index, and adding 1 gives an empty rest. Pieces
        // are never empty, so size() - 1 cannot wrap.
        std::string rest = line.substr(std::min(line.find('='), line.size() - 1) + 1);
        switch (rule) {
        case 1:
            out += "# REQUEST BODIES AND CACHING\n";
            // The two copied pieces keep their own newline and get a second one. They and the five
            // dropped after them are not matched against any rule, and the bounds allow for an
            // input that ends early.
            for (int i = 0; i < 2 && next < pieces.size(); ++i)
                out += pieces[next++] + "\n";
            next = std::min(next + 5, pieces.size());
            out += kBlock1;
            break;
        case 2: if (!hash) out += "request-body-max-read = " + rest + kBlock2; break;
        case 3: out += "# By default, the string 'Verimont' is used.\n"; break;
        case 4: out += hash ? "#basic-auth-realm = Verimont\n" : line; break;
        case 5: out += kBlock5 + line; break;
        case 6: out += kBlock6 + line; break;
        case 7: out += kBlock7 + line; break;
        case 8: out += kBlock8 + line; break;
        case 9: out += kBlock9 + line; break;
        case 10: out += kBlock10 + line; break;
        case 11: out += kBlock11 + line; break;
        case 12:
            if (!hash) {
                out += line;
                // The rest still carries the input's newline, so an empty line follows the
                // password. It stays stored for each later hv-user-name line until another
                // bind-pwd replaces it, and is empty before the first.
                password = "hv-user-pwd = " + rest + "\n";
            }
            break;
        case 13: out += line + password; break;
        case 14: out += "# File containing Verimont configuration info\n"; break;
        // A single blank replaces the line and its newline, so the next output continues on the
        // same line after it. The eight pieces skipped are not matched.
        case 15: out += " "; next = std::min(next + 8, pieces.size()); break;
        case 16: case 17: case 18: case 19: case 20: out += " "; break;
        case 21: out += kBlock21 + line; break;
        case 22: out += kBlock22 + line; break;
        case 23: out += line + kBlock23; break;
        case 24: out += kBlock24 + line; break;
        default: out += line; break;
        }
    }
    return out;
}

#endif
