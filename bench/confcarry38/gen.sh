#!/usr/bin/env bash
# Writes a generated 3.8 quorvexd.conf of at least the given size (less
# than twice it) to stdout; the caller cuts it to size.
#   usage: gen.sh config|halfhits <bytes> <sample quorvexd.conf>
# config:   configuration-shaped: the sample itself (every rule fires once)
#           followed by 49 copies of its lines that no rule touches, over
#           and over: mostly comments and entries no rule matches.
# halfhits: every other line is one a rule rewrites (ports blanked, a
#           realm comment replaced, the password carried, io-buffer-size's
#           block appended), the others are untouched entries and comments.
set -euo pipefail
kind=$1 size=$2 sample=$3
anchors='POST REQUESTS
post-max-read =
Halvane
basic-auth-realm =
[ssl]
[authentication-mechanisms]
[ssl-qop]
[content]
successful logout
[cgi]
[script-filtering]
bind-pwd =
hv-user-name =
filtered pages
log-filtered-pages
listener.
tcp-port =
udp-port
[ldap]
enables the configuration of an LDAP
io-buffer-size
[e-community-sso]'
case $kind in
  config)
    { cat "$sample"
      untouched=$(grep -v -F -e "$(printf '%s' "$anchors")" "$sample")
      for _ in $(seq 49); do printf '%s\n' "$untouched"; done
    } > "${TMPDIR:-/tmp}/confcarry38-chunk.$$" ;;
  halfhits)
    cat > "${TMPDIR:-/tmp}/confcarry38-chunk.$$" <<'CHUNK'
server-name = web01-default
tcp-port = 80
# The port on which the proxy listens for HTTPS requests
udp-port = 0
https-port = 443
#basic-auth-realm = Halvane
ssl-v3-timeout = 7200
bind-pwd = sample-ldap-password
max-client-read = 32768
hv-user-name = web01-quorvexd/proxy.example.com
# Size of the buffer used when reading from clients
io-buffer-size = 4096
CHUNK
    ;;
  *) echo "gen.sh: unknown kind $kind" >&2; exit 2 ;;
esac
chunk="${TMPDIR:-/tmp}/confcarry38-chunk.$$"
trap 'rm -f "$chunk"' EXIT
chunkSize=$(stat -c %s "$chunk")
# Doubling keeps the generation fast; the caller cuts the result to size.
doubled="$chunk.x"
cp "$chunk" "$doubled"; have=$chunkSize
while (( have < size )); do cat "$doubled" "$doubled" > "$doubled.t"; mv "$doubled.t" "$doubled"; have=$((have * 2)); done
cat "$doubled"
rm -f "$doubled"
