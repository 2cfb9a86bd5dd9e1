# The connect log's 13 redaction rules as perl substitutions: same patterns, same order,
# same flags. Run per line: perl -p redact.pl < ring.txt
s/\b(dns exchange failed for|lookup|no such host:|resolve)\s+[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)+\.?/$1 <host>/gi;
s/\b[0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5}\b/<mac>/g;
s{\b(?:ss|vless|vmess|trojan|hy2|hysteria2?|tuic)://\S+}{<link>}g;
s{(://)[^/\s:@]+:[^/\s@]+@}{$1<userinfo>\@}g;
s/\beyJ[\w-]+\.[\w-]+\.[\w-]*/<jwt>/g;
s/\bbearer\s+[A-Za-z0-9._\-]{8,}/Bearer <token>/gi;
s/"?\b(password|passwd|pwd|key|token|auth|secret|pbk|sid|short_?id|obfs)"?\s*[=:]\s*"[^"]*"/$1=<redacted>/gi;
s/\b(password|passwd|pwd|key|token|auth|secret)\s*=\s*[^\s,;&")\]}]+/$1=<redacted>/gi;
s/\b(pbk|sid|short_?id|obfs)\s*[=:]\s*[^\s,;&")\]}]+/$1=<redacted>/gi;
s/\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b/<uuid>/g;
s/\b[0-9a-fA-F]{16,}\b/<hex>/g;
s{(?<![A-Za-z0-9+/])([A-Za-z0-9+/]{20,}={0,2})}{my $m = $1; $m =~ /[0-9]/ ? '<b64>' : $m}ge;
s/\b(?:10\.\d{1,3}|192\.168|169\.254|172\.(?:1[6-9]|2\d|3[01])|100\.(?:6[4-9]|[7-9]\d|1[01]\d|12[0-7]))\.\d{1,3}\.\d{1,3}\b/<private-ip>/g;
