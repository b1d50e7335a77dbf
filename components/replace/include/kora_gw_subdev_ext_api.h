// Small helpers of the Zigbee sub-device replacement: an intrusive singly linked list whose nodes
// begin with their next pointer, and a file check. (The heartbeat wrappers that drive both
// sub-device managers stay with the managers, in kora_gw_subdev.h.)
#pragma once

// The node's first word is its next pointer; *head is the first node, null for an empty list.
// Unlinks the node (its predecessor, or *head, takes its successor) and clears its next pointer;
// a node not on the list changes nothing.
void kora_slist_remove(void **head, void *node);
// Puts the node first.
void kora_slist_push_front(void **head, void *node);
// 1 when the file-system access check succeeds for the path, else 0.
int kora_file_is_exist(const char *path);
