/* The end-to-end benchmark's baseline: a bare MQTT client on libmosquitto that logs in as the
 * gateway over the same TLS listener and republishes every message of its command topic on its
 * report topic, unchanged (QoS 1 both ways). Prints "ready <ms>" once subscribed (the time since
 * its start) and runs until its standard input ends. Small packets go out at once (TCP_NODELAY),
 * as the gateway's own client sends them.
 *
 * Usage: mqtt_echo HOST PORT CAFILE USER PASSWORD IN_TOPIC OUT_TOPIC */
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char *s_in, *s_out;
static double s_start;

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static void on_connect(struct mosquitto *m, void *arg, int rc)
{
    (void)arg;
    if (rc != 0) {
        fprintf(stderr, "mqtt_echo: connect refused: %s\n", mosquitto_connack_string(rc));
        exit(1);
    }
    mosquitto_subscribe(m, NULL, s_in, 1);
}

static void on_subscribe(struct mosquitto *m, void *arg, int mid, int n, const int *granted)
{
    (void)m, (void)arg, (void)mid;
    if (n < 1 || granted[0] > 2) {
        fprintf(stderr, "mqtt_echo: subscription refused\n");
        exit(1);
    }
    printf("ready %.1f\n", now_ms() - s_start);
    fflush(stdout);
}

static void on_message(struct mosquitto *m, void *arg, const struct mosquitto_message *msg)
{
    (void)arg;
    mosquitto_publish(m, NULL, s_out, msg->payloadlen, msg->payload, 1, false);
}

int main(int argc, char **argv)
{
    s_start = now_ms();
    if (argc != 8) {
        fprintf(stderr, "usage: mqtt_echo HOST PORT CAFILE USER PASSWORD IN_TOPIC OUT_TOPIC\n");
        return 2;
    }
    s_in = argv[6];
    s_out = argv[7];
    mosquitto_lib_init();
    struct mosquitto *m = mosquitto_new("bench-echo", true, NULL);
    if (!m || mosquitto_username_pw_set(m, argv[4], argv[5]) != MOSQ_ERR_SUCCESS ||
        mosquitto_tls_set(m, argv[3], NULL, NULL, NULL, NULL) != MOSQ_ERR_SUCCESS ||
        mosquitto_tls_opts_set(m, 1, "tlsv1.2", NULL) != MOSQ_ERR_SUCCESS ||
        mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "mqtt_echo: client set-up failed\n");
        return 1;
    }
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_subscribe_callback_set(m, on_subscribe);
    mosquitto_message_callback_set(m, on_message);
    int rc = mosquitto_connect(m, argv[1], atoi(argv[2]), 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "mqtt_echo: connect: %s\n", mosquitto_strerror(rc));
        return 1;
    }
    if (mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS)
        return 1;
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return 0;
}
