# The database server image: PostgreSQL of ZUN_PG_VERSION, from the
# distribution where its major version matches, else from the PostgreSQL
# project's apt repository at ZUN_PGDG_URL (its signing key checked against
# the fingerprint below). Ships pg_stat_statements and pg_trgm (contrib, part
# of the server package) and pgvector where the archive has it (Debian 12
# bookworm does not: `CREATE EXTENSION vector` then fails, which the server's
# set-up only warns about).
PG=${ZUN_PG_VERSION:?the PostgreSQL version is not set}
PGDG_KEY_FINGERPRINT=B97B0AFCAA1A47F044F244A07FCC7D46ACCC4CF8

ensure_dhcp_eth0
install_required bash ca-certificates postgresql-common

# The cluster is made below, with a known encoding, whatever the locale was.
mkdir -p /etc/postgresql-common/createcluster.d
echo "create_main_cluster = false" >/etc/postgresql-common/createcluster.d/zun-no-main.conf

if ! available "postgresql-$PG"; then
  [ -n "${ZUN_PGDG_URL:-}" ] ||
    die "PostgreSQL $PG is not in ${PRETTY_NAME:-this base}'s archive: name the PostgreSQL apt repository with --pgdg-url"
  step "the PostgreSQL apt repository for ${VERSION_CODENAME:?}"
  install_required gnupg
  /usr/lib/apt/apt-helper download-file "$ZUN_PGDG_URL/ACCC4CF8.asc" /tmp/pgdg.asc ||
    die "cannot fetch the repository key from $ZUN_PGDG_URL/ACCC4CF8.asc"
  fingerprint=$(gpg --show-keys --with-colons /tmp/pgdg.asc | awk -F: '$1 == "fpr" { print $10; exit }')
  [ "$fingerprint" = "$PGDG_KEY_FINGERPRINT" ] ||
    die "the repository key has fingerprint '$fingerprint', expected $PGDG_KEY_FINGERPRINT"
  gpg --dearmor </tmp/pgdg.asc >/usr/share/keyrings/zun-pgdg.gpg
  echo "deb [signed-by=/usr/share/keyrings/zun-pgdg.gpg] $ZUN_PGDG_URL ${VERSION_CODENAME}-pgdg main" \
    >/etc/apt/sources.list.d/zun-pgdg.list
  apt-get update --error-on=any
  available "postgresql-$PG" || die "the PostgreSQL apt repository has no postgresql-$PG"
fi

step "PostgreSQL $PG"
install_required "postgresql-$PG"
install_available "postgresql-$PG-pgvector"
rm -f /etc/postgresql-common/createcluster.d/zun-no-main.conf

pg_dropcluster "$PG" main 2>/dev/null || true
pg_createcluster --locale=C.UTF-8 --encoding=UTF8 "$PG" main >/dev/null

conf=/etc/postgresql/$PG/main
cat >"$conf/conf.d/zun.conf" <<CONF
listen_addresses = '*'
password_encryption = 'scram-sha-256'
shared_preload_libraries = 'pg_stat_statements'
CONF
# Password logins over TCP from the instance itself and from the bridge's
# subnet (samenet: the subnets of the instance's own interfaces); peer login
# for postgres on the socket.
cat >"$conf/pg_hba.conf" <<HBA
# TYPE  DATABASE  USER      ADDRESS        METHOD
local   all       postgres                 peer
local   all       all                      peer
host    all       all       127.0.0.1/32   scram-sha-256
host    all       all       ::1/128        scram-sha-256
host    all       all       samenet        scram-sha-256
HBA
chown postgres:postgres "$conf/pg_hba.conf"
chmod 0640 "$conf/pg_hba.conf"

# With one server version the client programs need not go through the Perl
# wrapper, which costs seconds a call on a busy machine.
if [ "$(ls /usr/lib/postgresql | wc -l)" -eq 1 ]; then
  for program in psql pg_isready createdb dropdb; do
    ln -sf "../lib/postgresql/$PG/bin/$program" "/usr/bin/$program"
  done
fi

systemctl enable postgresql.service
finish_image
