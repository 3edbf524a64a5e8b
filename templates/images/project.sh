# The project image: what a zun project instance relies on, and what a real
# Odoo needs to run from the checkout mounted at /opt/odoo/odoo.
# The files of this recipe are in /root/zun-recipe (zuns, odoo.service).

ensure_dhcp_eth0

step "base packages"
install_required bash ca-certificates openssh-server sudo less procps locales python3

# Odoo's Python dependencies as its Debian packaging declares them (the
# Depends of debian/control for 17.0 and 18.0), from the distribution's own
# packages. Known gaps, installed where the archive has them and otherwise
# listed in /usr/share/zun/missing-packages:
#   python3-debugpy  not in Ubuntu 22.04 (jammy)
#   python3-pypdf2   gone from Debian 13 (trixie); python3-pypdf takes its place
#   wkhtmltopdf      gone from Debian 13 (trixie)
#   python3-cbor2, python3-rjsmin  not in Ubuntu 22.04 (jammy)
step "Odoo's dependencies"
install_required python3-psycopg2 python3-lxml python3-werkzeug python3-babel python3-jinja2 \
  python3-reportlab python3-pil python3-passlib python3-dateutil python3-polib python3-psutil \
  python3-requests python3-zeep python3-num2words python3-tz python3-decorator python3-docutils
install_available python3-asn1crypto python3-cbor2 python3-chardet python3-freezegun python3-geoip2 \
  python3-gevent python3-greenlet python3-idna python3-libsass python3-ldap python3-markupsafe \
  python3-ofxparse python3-openssl python3-pydot python3-pypdf2 python3-pypdf python3-qrcode \
  python3-renderpm python3-rjsmin python3-serial python3-stdnum python3-usb python3-vobject \
  python3-xlrd python3-xlsxwriter python3-xlwt python3-magic python3-urllib3 python3-debugpy

step "reports, database client, fonts"
install_available wkhtmltopdf postgresql-client fonts-dejavu-core fonts-freefont-ttf \
  fonts-noto-core fonts-inconsolata fonts-font-awesome fonts-roboto-unhinted xfonts-75dpi xfonts-base

step "the odoo account"
if ! getent group odoo >/dev/null; then
  getent group 1001 >/dev/null && die "group ID 1001 is taken by $(getent group 1001 | cut -d: -f1)"
  groupadd --gid 1001 odoo
fi
if ! getent passwd odoo >/dev/null; then
  getent passwd 1001 >/dev/null && die "user ID 1001 is taken by $(getent passwd 1001 | cut -d: -f1)"
  useradd --uid 1001 --gid 1001 --create-home --shell /bin/bash odoo
fi
[ "$(id -u odoo):$(id -g odoo)" = "1001:1001" ] || die "the odoo account must have ID 1001:1001"
install -d -m 0700 -o odoo -g odoo /home/odoo/.ssh

step "mount points, log, zuns"
for dir in addons conf data odoo enterprise design-themes industry; do
  install -d -m 0755 -o odoo -g odoo "/opt/odoo/$dir"
done
install -d -m 0755 -o odoo -g odoo /var/log/odoo
[ -e /var/log/odoo/odoo.log ] || install -m 0644 -o odoo -g odoo /dev/null /var/log/odoo/odoo.log
install -m 0755 /root/zun-recipe/zuns /usr/local/bin/zuns

step "services"
install -m 0644 /root/zun-recipe/odoo.service /etc/systemd/system/odoo.service
systemctl enable odoo.service
# Every instance gets its own SSH host keys, made at its first start.
mkdir -p /etc/systemd/system/ssh.service.d
printf '[Service]\nExecStartPre=\nExecStartPre=/usr/bin/ssh-keygen -A\nExecStartPre=/usr/sbin/sshd -t\n' \
  >/etc/systemd/system/ssh.service.d/zun-host-keys.conf
rm -f /etc/ssh/ssh_host_*
systemctl enable ssh.service

finish_image
