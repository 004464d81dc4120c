-- Tilvar base schema (MySQL 5.7+ / MariaDB 10.3+), run by the installation wizard.
-- Rules for this file (the wizard's importer reads it statement by statement):
--   one statement per ";", comments only as "--" lines, no "#" comments, no DELIMITER blocks,
--   no data that relies on line breaks inside quoted text.
-- Times are Unix seconds in integer columns.

CREATE TABLE IF NOT EXISTS `tl_users` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `username` VARCHAR(64) NOT NULL DEFAULT '' COMMENT '登录名',
  `email` VARCHAR(255) NULL DEFAULT NULL COMMENT '邮箱，OAuth2 账号可为空',
  `password` VARCHAR(255) NOT NULL DEFAULT '' COMMENT 'bcrypt',
  `role` TINYINT(4) NOT NULL DEFAULT 2 COMMENT '1=管理员 2=用户',
  `status` TINYINT(4) NOT NULL DEFAULT 1 COMMENT '1=正常 其他=禁用',
  `reg_ip` VARCHAR(64) NOT NULL DEFAULT '',
  `reg_time` INT(11) NOT NULL DEFAULT 0,
  `last_ip` VARCHAR(64) NOT NULL DEFAULT '',
  `last_time` INT(11) NOT NULL DEFAULT 0,
  `created_at` INT(11) NOT NULL DEFAULT 0,
  `updated_at` INT(11) NOT NULL DEFAULT 0,
  `login_token` VARCHAR(64) NULL DEFAULT NULL COMMENT '当前登录令牌的摘要',
  `token_expire_at` INT(11) NULL DEFAULT NULL COMMENT '0 或 NULL=不过期',
  `max_monitors` INT(11) NOT NULL DEFAULT 0 COMMENT '0=站点默认',
  `alert_email` VARCHAR(255) NOT NULL DEFAULT '' COMMENT '空=账号邮箱',
  `alert_enabled` TINYINT(1) NOT NULL DEFAULT 1,
  `notify_on_recovery` TINYINT(1) NOT NULL DEFAULT 1,
  `alert_detail_password` VARCHAR(255) NOT NULL DEFAULT '' COMMENT '告警/分享详情页访问密码(bcrypt)，空=不限制',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_tl_users_username` (`username`),
  UNIQUE KEY `uk_tl_users_email` (`email`),
  KEY `idx_tl_users_status` (`status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='用户';

CREATE TABLE IF NOT EXISTS `tl_oauth_identities` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `provider` VARCHAR(64) NOT NULL DEFAULT '',
  `subject` VARCHAR(255) NOT NULL DEFAULT '',
  `user_id` BIGINT(20) NOT NULL DEFAULT 0,
  `created_at` INT(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_tl_oauth_provider_subject` (`provider`, `subject`),
  UNIQUE KEY `uk_tl_oauth_user_provider` (`user_id`, `provider`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='OAuth2 账号绑定';

CREATE TABLE IF NOT EXISTS `tl_monitors` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT(20) NOT NULL DEFAULT 0,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `url` TEXT NOT NULL,
  `method` VARCHAR(10) NOT NULL DEFAULT 'GET',
  `interval_sec` INT(11) NOT NULL DEFAULT 300,
  `timeout_sec` INT(11) NOT NULL DEFAULT 10,
  `expected_status` INT(11) NOT NULL DEFAULT 200,
  `follow_redirects` TINYINT(1) NOT NULL DEFAULT 1,
  `custom_headers` TEXT NULL DEFAULT NULL COMMENT 'JSON 对象，可空',
  `probe_node_id` VARCHAR(64) NOT NULL DEFAULT '' COMMENT 'local / multi / 空=旧数据',
  `probe_region_code` VARCHAR(32) NOT NULL DEFAULT '',
  `status` TINYINT(4) NOT NULL DEFAULT 1 COMMENT '0=删除 1=启用 2=暂停',
  `current_state` TINYINT(4) NOT NULL DEFAULT 0 COMMENT '0=未知 1=正常 2=故障',
  `last_status_code` INT(11) NOT NULL DEFAULT 0,
  `last_response_ms` INT(11) NOT NULL DEFAULT 0,
  `last_error` VARCHAR(255) NOT NULL DEFAULT '',
  `last_checked_at` INT(11) NOT NULL DEFAULT 0,
  `next_check_at` INT(11) NOT NULL DEFAULT 0,
  `consecutive_failures` INT(11) NOT NULL DEFAULT 0,
  `down_alert_count` INT(11) NOT NULL DEFAULT 0,
  `last_down_alert_at` INT(11) NOT NULL DEFAULT 0,
  `created_at` INT(11) NOT NULL DEFAULT 0,
  `updated_at` INT(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_tl_monitors_user_status` (`user_id`, `status`, `current_state`),
  KEY `idx_tl_monitors_status_next` (`status`, `next_check_at`),
  KEY `idx_tl_monitors_state_checked` (`current_state`, `last_checked_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='监控';

CREATE TABLE IF NOT EXISTS `tl_monitor_probe_nodes` (
  `monitor_id` BIGINT(20) NOT NULL,
  `probe_node_id` VARCHAR(64) NOT NULL DEFAULT 'local',
  `probe_region_code` VARCHAR(32) NOT NULL DEFAULT 'default',
  `next_check_at` INT(11) NOT NULL DEFAULT 0,
  `last_checked_at` INT(11) NOT NULL DEFAULT 0,
  `last_status_code` INT(11) NOT NULL DEFAULT 0,
  `last_response_ms` INT(11) NOT NULL DEFAULT 0,
  `current_state` TINYINT(4) NOT NULL DEFAULT 0,
  `consecutive_failures` INT(11) NOT NULL DEFAULT 0,
  `down_alert_count` INT(11) NOT NULL DEFAULT 0 COMMENT '当前故障期该节点已发 down 次数',
  `last_down_alert_at` INT(11) NOT NULL DEFAULT 0 COMMENT '该节点上次 down/提醒 Unix 时间',
  `created_at` INT(11) NOT NULL DEFAULT 0,
  `updated_at` INT(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`monitor_id`, `probe_node_id`),
  KEY `idx_tl_mpn_node_next` (`probe_node_id`, `next_check_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='监控的探测节点分配';

CREATE TABLE IF NOT EXISTS `tl_probe_nodes` (
  `id` VARCHAR(64) NOT NULL,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `region_code` VARCHAR(32) NOT NULL DEFAULT '',
  `region_label` VARCHAR(128) NOT NULL DEFAULT '',
  `base_url` VARCHAR(512) NOT NULL DEFAULT '',
  `enabled` TINYINT(1) NOT NULL DEFAULT 1,
  `max_monitors` INT(11) NOT NULL DEFAULT 0,
  `last_heartbeat_at` INT(11) NOT NULL DEFAULT 0,
  `last_task_at` INT(11) NOT NULL DEFAULT 0,
  `agent_version` VARCHAR(64) NOT NULL DEFAULT '',
  `status` TINYINT(4) NOT NULL DEFAULT 1,
  `created_at` INT(11) NOT NULL DEFAULT 0,
  `updated_at` INT(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='远程探测节点';

CREATE TABLE IF NOT EXISTS `tl_alert_events` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `monitor_id` BIGINT(20) NOT NULL DEFAULT 0,
  `probe_node_id` VARCHAR(64) NOT NULL DEFAULT '' COMMENT '触发告警的探测节点，空=历史单节点',
  `user_id` BIGINT(20) NOT NULL DEFAULT 0,
  `event_type` VARCHAR(32) NOT NULL DEFAULT '' COMMENT 'down / down_reminder / recovery',
  `status_code` INT(11) NOT NULL DEFAULT 0,
  `mail_to` VARCHAR(255) NOT NULL DEFAULT '',
  `mail_sent` TINYINT(1) NOT NULL DEFAULT 0,
  `mail_error` VARCHAR(512) NOT NULL DEFAULT '',
  `channel` VARCHAR(32) NOT NULL DEFAULT '',
  `channel_target` VARCHAR(1024) NOT NULL DEFAULT '',
  `channel_sent` TINYINT(1) NOT NULL DEFAULT 0,
  `created_at` INT(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_tl_alert_monitor_time` (`monitor_id`, `created_at`),
  KEY `idx_tl_alert_user_time` (`user_id`, `created_at`),
  KEY `idx_tl_alert_time` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='告警事件';

CREATE TABLE IF NOT EXISTS `tl_notify_channels` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT(20) NOT NULL DEFAULT 0,
  `channel_type` VARCHAR(32) NOT NULL DEFAULT '',
  `enabled` TINYINT(1) NOT NULL DEFAULT 0,
  `config_json` TEXT NOT NULL,
  `verified_at` INT(11) NOT NULL DEFAULT 0,
  `created_at` INT(11) NOT NULL DEFAULT 0,
  `updated_at` INT(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_tl_notify_user_type` (`user_id`, `channel_type`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='用户通知渠道';

-- Legacy single check-log table: read, purged and listed, never written. New checks go to the
-- monthly tables tl_check_logs_YYYYMM, created at run time with the same columns.
CREATE TABLE IF NOT EXISTS `tl_check_logs` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `monitor_id` BIGINT(20) NOT NULL,
  `probe_node_id` VARCHAR(64) NOT NULL DEFAULT 'local',
  `probe_region_code` VARCHAR(32) NOT NULL DEFAULT 'default',
  `status_code` INT(11) NOT NULL DEFAULT 0,
  `response_ms` INT(11) NOT NULL DEFAULT 0,
  `is_up` TINYINT(1) NOT NULL DEFAULT 0,
  `error_type` VARCHAR(32) NOT NULL DEFAULT '',
  `error_message` VARCHAR(512) NOT NULL DEFAULT '',
  `checked_at` INT(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_monitor_time` (`monitor_id`, `checked_at`),
  KEY `idx_monitor_node_time` (`monitor_id`, `probe_node_id`, `checked_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='探测日志(旧表)';

CREATE TABLE IF NOT EXISTS `tl_announcements` (
  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `show_in_nav` TINYINT(1) NOT NULL DEFAULT 0,
  `nav_text_color` VARCHAR(32) NOT NULL DEFAULT '',
  `sort_order` INT(11) NOT NULL DEFAULT 0,
  `status` INT(11) NOT NULL DEFAULT 0,
  `title` VARCHAR(255) NOT NULL DEFAULT '',
  `body` MEDIUMTEXT NULL,
  `published_at` INT(11) NOT NULL DEFAULT 0,
  `created_at` INT(11) NOT NULL DEFAULT 0,
  `updated_at` INT(11) NOT NULL DEFAULT 0,
  `created_by` BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_tl_announce_nav` (`show_in_nav`, `status`, `sort_order`),
  KEY `idx_tl_announce_pub` (`status`, `published_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `tl_schema_migrations` (
  `version` INT(10) UNSIGNED NOT NULL,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `applied_at` INT(10) UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`version`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
