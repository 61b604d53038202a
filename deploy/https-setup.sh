#!/bin/bash
# Sets up the server's secure address (https): a certificate, nginx in front of the application
# with it, and the HTTPS status text that the dashboard's HTTPS card reads.
#
#   https-setup.sh self-signed --name NAME [--name NAME ...]
#       a self-signed certificate for the names (for a lab: every browser warns)
#   https-setup.sh install --cert FILE --chain CA_FILE [--key KEY_FILE]
#       a certificate from your own authority: FILE is the server's certificate, CA_FILE the
#       authority's chain, KEY_FILE its private key (default: the key installed before, so a
#       request made with "openssl req -new -key $QUORVANE_TLS_DIR/privkey.pem" fits)
#   https-setup.sh letsencrypt --name NAME [--name NAME ...] --email EMAIL --agree-tos
#       a certificate from Let's Encrypt (certbot, HTTP challenge on port 80), renewed by the
#       quorvane-certrenew timer
#   https-setup.sh renew [--force]
#       renew the Let's Encrypt certificate when it is due (--force: now), record the outcome
#   https-setup.sh status
#       write the status text again from the installed certificate, and print it
#
# Where the certificate goes: $QUORVANE_TLS_DIR/fullchain.pem (the certificate followed by its
# chain) and $QUORVANE_TLS_DIR/privkey.pem (mode 0600); nginx reads them from there. The nginx
# site ($QUORVANE_NGINX_SITE) is rewritten by every set-up: port 80 answers the ACME challenge
# and redirects to https; port 443 hands requests to the application on 127.0.0.1:8001 with
# X-Forwarded-Proto and X-Real-IP set by nginx itself (never the client's). nginx is checked and
# reloaded when it is running.
#
# Environment:
#   QUORVANE_HTTPS_STATUS   the status text (default /var/lib/quorvane/https-status)
#   QUORVANE_TLS_DIR        certificate and key (default /etc/quorvane/tls)
#   QUORVANE_NGINX_SITE     the nginx site written (default /etc/nginx/conf.d/quorvane.conf)
#   QUORVANE_ACME_WEBROOT   where certbot leaves challenges (default /var/lib/quorvane/acme)
#   QUORVANE_STATIC_ROOT    the application's collected static files (default /opt/quorvane/app/static)
#   QUORVANE_CERTBOT_DIR    certbot's configuration directory (default /etc/letsencrypt)
#   QUORVANE_ACME_SERVER    the ACME directory address (default: certbot's, Let's Encrypt)
set -euo pipefail
umask 022

STATUS=${QUORVANE_HTTPS_STATUS:-/var/lib/quorvane/https-status}
TLS=${QUORVANE_TLS_DIR:-/etc/quorvane/tls}
SITE=${QUORVANE_NGINX_SITE:-/etc/nginx/conf.d/quorvane.conf}
WEBROOT=${QUORVANE_ACME_WEBROOT:-/var/lib/quorvane/acme}
STATIC=${QUORVANE_STATIC_ROOT:-/opt/quorvane/app/static}
CERTBOT_DIR=${QUORVANE_CERTBOT_DIR:-/etc/letsencrypt}
CERT_NAME=quorvane
UPSTREAM=127.0.0.1:8001
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

die() { echo "https-setup.sh: $*" >&2; exit 1; }
usage() { sed -n '4,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 64; }

# A host name by the application's own rule for server names (src/core/net/names.hpp): labels of
# 1 to 63 ASCII letters, digits and hyphens, beginning and ending with a letter or digit, joined
# by single dots, 253 characters in all. Matched in the C locale, where the ranges are ASCII
# and the length counts bytes, whatever locale the operator's shell has.
HOSTNAME_RE='^([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)*[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$'
check_name() {
  local LC_ALL=C
  [[ "$1" =~ $HOSTNAME_RE ]] && [ "${#1}" -le 253 ] || die "not a host name: $1"
}

# A name of a certificate from an authority may also be a wildcard (*.example.net).
check_cert_name() {
  check_name "${1#\*.}"
}

utc() { date -u -d "$1" +%Y-%m-%dT%H:%M:%SZ; }
now() { date -u +%Y-%m-%dT%H:%M:%SZ; }
one_line() { tr '\r\n' '  ' | sed 's/[[:space:]]\{1,\}/ /g; s/^ //; s/ $//'; }

# --- the status text -------------------------------------------------------------------------

# The certificate's DNS names (its subject alternative names, else its common name).
cert_names() {
  local names
  names=$(openssl x509 -in "$1" -noout -ext subjectAltName 2>/dev/null | tr ',' '\n' \
    | sed -n 's/^[[:space:]]*DNS:\(.*\)$/\1/p' | tr '\n' ' ' | sed 's/ $//')
  [ -n "$names" ] || names=$(openssl x509 -in "$1" -noout -subject -nameopt multiline \
    | sed -n 's/^[[:space:]]*commonName[[:space:]]*= //p')
  printf '%s' "$names"
}

# The issuing authority's organisation, else its common name.
cert_issuer() {
  local issuer
  issuer=$(openssl x509 -in "$1" -noout -issuer -nameopt multiline)
  printf '%s\n' "$issuer" | sed -n 's/^[[:space:]]*organizationName[[:space:]]*= //p' | head -n 1 | grep . \
    || printf '%s\n' "$issuer" | sed -n 's/^[[:space:]]*commonName[[:space:]]*= //p' | head -n 1
}

write_status() {
  local cert="$TLS/fullchain.pem" source mode tmp
  mkdir -p "$(dirname "$STATUS")"
  tmp="$STATUS.tmp"
  {
    if [ -f "$cert" ]; then
      source=$(cat "$TLS/source" 2>/dev/null || echo own)
      if [ "$(openssl x509 -in "$cert" -noout -subject_hash)" = "$(openssl x509 -in "$cert" -noout -issuer_hash)" ]; then
        mode=self-signed
      else
        mode=certificate
      fi
      echo "MODE=$mode"
      echo "NAMES=$(cert_names "$cert")"
      echo "NOT_AFTER=$(utc "$(openssl x509 -in "$cert" -noout -enddate | cut -d= -f2-)")"
      echo "SOURCE=$source"
      echo "ISSUER=$(cert_issuer "$cert" | one_line)"
      [ "$source" = letsencrypt ] && [ -f "$TLS/renewal" ] && cat "$TLS/renewal"
    else
      echo "MODE=none"
    fi
  } >"$tmp"
  mv -f "$tmp" "$STATUS"
  chmod 0644 "$STATUS"
}

# --- nginx -----------------------------------------------------------------------------------

write_site() {  # names...
  local names="$*" tmp="$SITE.tmp"
  mkdir -p "$(dirname "$SITE")" "$WEBROOT"
  cat >"$tmp" <<EOF
# Written by https-setup.sh, which rewrites it at every set-up: change the script, not this file.
server {
    listen 80;
    listen [::]:80;
    server_name $names;
    location /.well-known/acme-challenge/ {
        root $WEBROOT;
    }
    location / {
        return 301 https://\$host\$request_uri;
    }
}

server {
    listen 443 ssl http2;
    listen [::]:443 ssl http2;
    server_name $names;
    ssl_certificate $TLS/fullchain.pem;
    ssl_certificate_key $TLS/privkey.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    add_header Strict-Transport-Security "max-age=31536000" always;
    client_max_body_size 50m;

    location /static/ {
        alias $STATIC/;
    }
    location / {
        proxy_pass http://$UPSTREAM;
        proxy_set_header Host \$host;
        proxy_set_header X-Real-IP \$remote_addr;
        proxy_set_header X-Forwarded-Proto \$scheme;
        proxy_read_timeout 120s;
    }
}
EOF
  mv -f "$tmp" "$SITE"
}

# The ACME challenge alone on port 80, for the first Let's Encrypt certificate.
write_challenge_site() {  # names...
  mkdir -p "$(dirname "$SITE")" "$WEBROOT"
  cat >"$SITE.tmp" <<EOF
# Written by https-setup.sh while it obtains the first certificate.
server {
    listen 80;
    listen [::]:80;
    server_name $*;
    location /.well-known/acme-challenge/ {
        root $WEBROOT;
    }
}
EOF
  mv -f "$SITE.tmp" "$SITE"
}

reload_nginx() {
  if command -v systemctl >/dev/null && systemctl is-active --quiet nginx 2>/dev/null; then
    nginx -t -q || die "nginx refuses its configuration; see above"
    systemctl reload nginx
  else
    echo "nginx is not running; start it with: systemctl enable --now nginx"
  fi
}

# --- certificates ----------------------------------------------------------------------------

# install_pair CERT_AND_CHAIN_FILE KEY_FILE SOURCE
install_pair() {
  mkdir -p "$TLS"
  chmod 0755 "$TLS"
  install -m 0644 "$1" "$TLS/fullchain.pem.tmp"
  install -m 0600 "$2" "$TLS/privkey.pem.tmp"
  mv -f "$TLS/privkey.pem.tmp" "$TLS/privkey.pem"
  mv -f "$TLS/fullchain.pem.tmp" "$TLS/fullchain.pem"
  echo "$3" >"$TLS/source"
  [ "$3" = letsencrypt ] || rm -f "$TLS/renewal"
}

same_key() {  # cert key
  [ "$(openssl x509 -in "$1" -noout -pubkey)" = "$(openssl pkey -in "$2" -pubout 2>/dev/null)" ]
}

certbot_args() {
  local args=(--config-dir "$CERTBOT_DIR" --work-dir "$CERTBOT_DIR/work" --logs-dir "$CERTBOT_DIR/logs"
              --non-interactive)
  [ -n "${QUORVANE_ACME_SERVER:-}" ] && args+=(--server "$QUORVANE_ACME_SERVER")
  printf '%s\n' "${args[@]}"
}

install_letsencrypt() {
  local live="$CERTBOT_DIR/live/$CERT_NAME"
  install_pair "$live/fullchain.pem" "$live/privkey.pem" letsencrypt
}

cmd_self_signed() {
  local names=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --name) [ $# -ge 2 ] || usage; check_name "$2"; names+=("$2"); shift 2 ;;
      *) usage ;;
    esac
  done
  [ ${#names[@]} -gt 0 ] || die "give the address's host name with --name"
  local san
  san=$(printf 'DNS:%s,' "${names[@]}")
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=${names[0]}" -addext "subjectAltName=${san%,}" \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>"$WORK/err" || die "openssl: $(tail -n 1 "$WORK/err")"
  install_pair "$WORK/cert.pem" "$WORK/key.pem" self-signed
  write_site "${names[@]}"
  write_status
  reload_nginx
  echo "A self-signed certificate for ${names[*]} is in place (valid for 365 days)."
}

cmd_install() {
  local cert="" chain="" key="$TLS/privkey.pem"
  while [ $# -gt 0 ]; do
    case "$1" in
      --cert) [ $# -ge 2 ] || usage; cert=$2; shift 2 ;;
      --chain) [ $# -ge 2 ] || usage; chain=$2; shift 2 ;;
      --key) [ $# -ge 2 ] || usage; key=$2; shift 2 ;;
      *) usage ;;
    esac
  done
  [ -n "$cert" ] && [ -n "$chain" ] || usage
  [ -r "$cert" ] || die "cannot read the certificate $cert"
  [ -r "$chain" ] || die "cannot read the chain $chain"
  [ -r "$key" ] || die "cannot read the private key $key (give it with --key)"
  openssl x509 -in "$cert" -noout 2>/dev/null || die "$cert is not a PEM certificate"
  same_key "$cert" "$key" || die "the certificate does not belong to the private key $key"
  openssl x509 -in "$cert" -noout -checkend 0 >/dev/null || die "the certificate has already expired"
  openssl verify -partial_chain -CAfile "$chain" "$cert" >/dev/null 2>&1 \
    || die "the certificate is not issued by the chain $chain"
  local names
  read -r -a names <<<"$(cert_names "$cert")"
  [ ${#names[@]} -gt 0 ] || die "the certificate names no host"
  for n in "${names[@]}"; do check_cert_name "$n"; done
  cat "$cert" "$chain" >"$WORK/fullchain.pem"
  cp "$key" "$WORK/key.pem"
  install_pair "$WORK/fullchain.pem" "$WORK/key.pem" own
  write_site "${names[@]}"
  write_status
  reload_nginx
  echo "The certificate for ${names[*]} from $(cert_issuer "$cert") is in place."
}

cmd_letsencrypt() {
  local names=() email="" agreed=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --name) [ $# -ge 2 ] || usage; check_name "$2"; names+=("$2"); shift 2 ;;
      --email) [ $# -ge 2 ] || usage; email=$2; shift 2 ;;
      --agree-tos) agreed=1; shift ;;
      *) usage ;;
    esac
  done
  [ ${#names[@]} -gt 0 ] || die "give the address's host name with --name"
  [[ "$email" =~ ^[^[:space:]@]+@[^[:space:]@]+$ ]] || die "give an e-mail address for Let's Encrypt with --email"
  [ "$agreed" = 1 ] || die "Let's Encrypt's terms of service must be accepted: add --agree-tos"
  command -v certbot >/dev/null || die "certbot is not installed (apt-get install certbot)"
  [ -f "$TLS/fullchain.pem" ] || { write_challenge_site "${names[@]}"; reload_nginx; }
  local domains=() args
  for n in "${names[@]}"; do domains+=(-d "$n"); done
  mapfile -t args < <(certbot_args)
  certbot certonly "${args[@]}" --webroot -w "$WEBROOT" --cert-name "$CERT_NAME" --email "$email" --no-eff-email --agree-tos \
    --keep-until-expiring --expand "${domains[@]}" || die "certbot could not obtain the certificate; see above"
  install_letsencrypt
  printf 'RESULT=ok\nWHEN=%s\n' "$(now)" >"$TLS/renewal"
  write_site "${names[@]}"
  write_status
  reload_nginx
  echo "The Let's Encrypt certificate for ${names[*]} is in place; quorvane-certrenew.timer renews it."
}

cmd_renew() {
  local force=() args errors="$WORK/certbot-errors"
  while [ $# -gt 0 ]; do
    case "$1" in
      --force) force=(--force-renewal); shift ;;
      *) usage ;;
    esac
  done
  if [ "$(cat "$TLS/source" 2>/dev/null)" != letsencrypt ]; then
    echo "This certificate does not come from Let's Encrypt: nothing renews it automatically."
    [ -f "$TLS/fullchain.pem" ] && write_status
    return 0
  fi
  mapfile -t args < <(certbot_args)
  # The timer already spreads its runs; certbot's own random delay would only hold it up.
  if certbot renew "${args[@]}" --cert-name "$CERT_NAME" --no-random-sleep-on-renew "${force[@]}" 2>"$errors"; then
    printf 'RESULT=ok\nWHEN=%s\n' "$(now)" >"$TLS/renewal"
    install_letsencrypt
    write_status
    reload_nginx
    echo "The certificate was checked for renewal."
  else
    local why
    why=$( (grep -i -m 1 'error\|fail' "$errors" || grep -v -m 1 '^Saving debug log\|^[[:space:]]*$' "$errors") \
      | one_line)
    printf 'RESULT=failed\nWHEN=%s\nDETAIL=%s\n' "$(now)" "${why:-certbot failed}" >"$TLS/renewal"
    cat "$errors" >&2
    write_status
    die "the renewal failed: ${why:-certbot failed}"
  fi
}

cmd_status() {
  [ $# -eq 0 ] || usage
  write_status
  cat "$STATUS"
}

[ $# -gt 0 ] || usage
command=$1
shift
case "$command" in
  self-signed) cmd_self_signed "$@" ;;
  install) cmd_install "$@" ;;
  letsencrypt) cmd_letsencrypt "$@" ;;
  renew) cmd_renew "$@" ;;
  status) cmd_status "$@" ;;
  *) usage ;;
esac
