# Writes a deterministic, realistic proxy list of `lines` lines on stdout.
#   mawk -v lines=N -v kind=category|incoming|plain|fresh [-v seed=S] -f generate.awk
#
# Entries are ip:port, with one in six a host name that can come back in
# another letter case. About 45% of the lines repeat an earlier entry, 1%
# are empty, and a few hold "~~" (kept by the deduplicator even when
# repeated). kind=incoming ends each entry line in one of the four markers
# ("~*", "*", "x" or none) and mixes in "###" comment lines.
# The numbers come from a Park-Miller generator, exact in any awk's
# doubles, so every awk writes the same bytes for the same arguments.
function rnd() {
  seed = (seed * 16807) % 2147483647
  return seed / 2147483647
}
function pick(n) { return int(rnd() * n) }
function new_entry(   port) {
  port = ports[1 + pick(8)]
  if (rnd() < 1 / 6)
    return hosts[1 + pick(6)] pick(100000) "." domains[1 + pick(5)] ":" port
  return (1 + pick(223)) "." pick(256) "." pick(256) "." (1 + pick(254)) ":" port
}
function case_variant(entry,   r) {
  r = rnd()
  if (r < 0.5) return toupper(entry)
  if (r < 0.8) return tolower(entry)
  return toupper(substr(entry, 1, 1)) substr(entry, 2)
}
BEGIN {
  if (seed == "") seed = 20240611
  split("80 8080 3128 1080 443 8888 9050 6588", ports, " ")
  split("proxy gw Node relay Edge sock", hosts, " ")
  split("Example.net corp-Proxy.com proxies.ORG isp.example.co.uk Mesh.io", domains, " ")
  split("~* * x", markers, " ")
  markers[4] = ""
  ORS = "\r\n"
  count = 0
  if (kind == "plain") {
    for (i = 0; i < lines; i++) {
      if (count > 0 && rnd() < 0.45) { print pool[pick(count)]; continue }
      line = (1 + pick(223)) "." pick(256) "." pick(256) "." (1 + pick(254)) ":" ports[1 + pick(8)]
      pool[count++] = line
      print line
    }
    exit
  }
  if (kind == "fresh") {
    for (i = 0; i < lines; i++) print new_entry()
    exit
  }
  for (i = 0; i < lines; i++) {
    r = rnd()
    if (r < 0.01) { print ""; continue }
    if (kind == "incoming" && r < 0.015) { print "### checked " i; continue }
    if (r < 0.017) {
      line = "~~ keep " pick(40) " ~~"
    } else if (r < 0.467 && count > 0) {
      line = pool[pick(count)]
      if (line ~ /[A-Za-z]/ && rnd() < 0.3) line = case_variant(line)
    } else {
      line = new_entry()
      pool[count++] = line
    }
    if (kind == "incoming") line = line markers[1 + pick(4)]
    print line
  }
}
