# Sourced: zun_build_env <home> gives zun, run as root for the suite's image
# builds, a configuration of its own (the daemon at $INCUS_DIR, PostgreSQL
# 15 as pg-e2e) and defines run_zun <args> (needs $zun).
zun_build_env() {
  home=$1
  rm -rf "$home"
  mkdir -p "$home/config/zun"
  cat >"$home/config/zun/zun.yaml" <<YAML
database:
    host: db
    port: 5432
    username: odoo
    password: quirtzel
    pg_password: quirtzel
    version: 15
    image: pg-e2e
dirs:
    repo: $home/repos
    project: $home/projects
backup:
    type: b2
    endpoint: ""
    access_key: ""
    secret_key: ""
    bucket: ""
incus:
    socket: $INCUS_DIR/unix.socket
    type: unix
    url: http://localhost
    limit_cpu_allowance: 0
    limit_memory: ""
system:
    domain: local
    ssh_key: id_rsa
YAML
  run_zun() {
    HOME=$home XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache NO_COLOR=1 "$zun" "$@"
  }
}
