# The sorter's part of the job, as a user would script it in awk: reads the
# incoming list (CR LF lines) and appends each category's new entries, then
# one empty line, to HTTP.txt, BattleNet.txt, IPBanned.txt and
# Denied_Socks.txt in the current folder.
#   LC_ALL=C mawk -f sorter_part.awk CProxies.txt
# Comments ("###") and empty lines are skipped; "~*" marks HTTP, "*"
# IPBanned, "x" Denied_Socks, no marker BattleNet. Repeats are dropped
# within a category, letter case ignored; IPBanned and Denied_Socks share
# one check (first marking wins), and an entry also found for BattleNet
# goes to BattleNet only.
BEGIN { RS = "\r\n"; ORS = "\r\n" }
/###/ || $0 == "" { next }
{
  n = length($0)
  if (n >= 2 && substr($0, n - 1) == "~*") { e = substr($0, 1, n - 2); c = "h" }
  else if (substr($0, n) == "*") { e = substr($0, 1, n - 1); c = "i" }
  else if (substr($0, n) == "x") { e = substr($0, 1, n - 1); c = "d" }
  else { e = $0; c = "b" }
  if (e == "") next
  k = tolower(e)
  if (c == "h") { if (!(k in seen_h)) { seen_h[k]; http[++nh] = e } }
  else if (c == "b") { if (!(k in seen_b)) { seen_b[k]; battle[++nb] = e } }
  else if (!(k in seen_i) && !(k in seen_d)) {
    if (c == "i") { seen_i[k]; banned[++ni] = e } else { seen_d[k]; denied[++nd] = e }
  }
}
END {
  for (j = 1; j <= nh; j++) print http[j] >> "HTTP.txt"
  print "" >> "HTTP.txt"
  for (j = 1; j <= nb; j++) print battle[j] >> "BattleNet.txt"
  print "" >> "BattleNet.txt"
  for (j = 1; j <= ni; j++) if (!(tolower(banned[j]) in seen_b)) print banned[j] >> "IPBanned.txt"
  print "" >> "IPBanned.txt"
  for (j = 1; j <= nd; j++) if (!(tolower(denied[j]) in seen_b)) print denied[j] >> "Denied_Socks.txt"
  print "" >> "Denied_Socks.txt"
}
