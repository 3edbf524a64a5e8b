-- The part of an Odoo database that zun touches: users, partners, companies.
-- Loaded into a project's database by the end-to-end tests and benchmarks;
-- :partners sets how many generated partners there are.
create table res_company (
    id serial primary key,
    name varchar not null
);
create table res_partner (
    id serial primary key,
    name varchar,
    email varchar,
    phone varchar,
    city varchar,
    active boolean not null default true,
    is_company boolean not null default false,
    company_id integer references res_company (id),
    credit_limit double precision,
    comment text
);
create table res_users (
    id serial primary key,
    login varchar not null unique,
    password varchar,
    active boolean not null default true,
    company_id integer references res_company (id),
    partner_id integer references res_partner (id)
);

insert into res_company (name) values ('My Company');
insert into res_partner (name, email, phone, city, is_company, company_id, credit_limit, comment)
select 'Partner ' || lpad(g::text, 5, '0'),
       'partner' || g || '@example.test',
       '+32 2 555 ' || lpad(g::text, 5, '0'),
       (array['Brussels', 'Ghent', 'Namur', 'Liège'])[1 + g % 4],
       g % 10 = 0,
       1,
       g * 2.5,
       case when g % 50 = 0 then 'VIP <gold> & "quoted"' end
from generate_series(1, :partners) as g;
insert into res_partner (name, email, city, is_company, company_id, credit_limit, active)
values ('Fish <&> Chips', 'fish@example.test', 'Ostend', true, 1, 100, true),
       ('Archived Partner', 'old@example.test', 'Ghent', false, 1, 0, false);
