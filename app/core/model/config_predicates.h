#pragma once

#include "core/model/address.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// Text checks shared by the remote configuration model and the link helpers.
namespace velk {

// The IPv4 checks (isPublicIpv4, isDottedQuad) are in core/model/address.h.

// Lower-case host name: labels of letters, digits and inner hyphens (1..63) each followed by
// ".", then a top-level label of 2..63 letters; 1..253 characters in all.
bool isValidHostName(const QString& text);

// After trimming: 1..253 characters, at least two dot-separated labels of ASCII letters,
// digits and inner hyphens.
bool isValidPayloadProbeHost(const QString& text);

// After trimming: an http or https URL whose host is an IP literal; https only to an address
// of the allow-list (literal addresses whose certificates name them).
bool isValidHealthProbeUrl(const QString& text, const QStringList& httpsAllowList);

// A literal address as written: canonical dotted-decimal IPv4 or (unbracketed) IPv6.
bool isIpLiteral(const QString& text);

// Standard Base64 with padding; nothing on any stray character.
std::optional<QByteArray> strictBase64(const QString& text);

} // namespace velk
