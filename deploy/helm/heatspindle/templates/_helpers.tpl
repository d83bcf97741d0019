{{/* The workload's name: .Values.name, or the use's own. */}}
{{- define "heatspindle.name" -}}
{{- $names := dict "daemonset" "heatspindle-burn-in" "job" "heatspindle-soak" "fleet" "heatspindle-fleet" "exclusive-pod" "heatspindle-exclusive" -}}
{{- if not (hasKey $names .Values.use) -}}
{{- fail (printf "use is %q: one of daemonset, job, fleet, exclusive-pod" .Values.use) -}}
{{- end -}}
{{- .Values.name | default (get $names .Values.use) -}}
{{- end -}}

{{/* The labels of every object; those of the chart win over .Values.labels. */}}
{{- define "heatspindle.labels" -}}
{{- toYaml (merge (dict "app.kubernetes.io/name" "heatspindle" "app.kubernetes.io/part-of" "heatspindle") .Values.labels) -}}
{{- end -}}

{{/* The labels of every pod: those of every object and the instance. */}}
{{- define "heatspindle.podLabels" -}}
{{- toYaml (merge (dict "app.kubernetes.io/instance" (include "heatspindle.name" .)) (fromYaml (include "heatspindle.labels" .))) -}}
{{- end -}}

{{/* What every pod has: nodes, timing and the restrictive securityContext. */}}
{{- define "heatspindle.podSettings" -}}
{{- if eq .Values.use "exclusive-pod" }}
# SIGTERM ends the launcher and all workers at once (tini -g): no need to wait long.
{{- else }}
# SIGTERM (tini -g passes it on) ends the soak, which ends the load and
# all its workers at once: no need to wait long.
{{- end }}
terminationGracePeriodSeconds: 5
automountServiceAccountToken: false
nodeSelector:
  {{- toYaml .Values.nodeSelector | nindent 2 }}
{{- with .Values.tolerations }}
tolerations:
  {{- toYaml . | nindent 2 }}
{{- end }}
securityContext:
  runAsNonRoot: true
  runAsUser: 65534
  runAsGroup: 65534
  seccompProfile:
    type: RuntimeDefault
{{- end -}}

{{/* The container's fields that every use shares; .top is the root, .resources its
resources, and .soak (where given) heatspindle-soak's DURATION: the soak runs the
program, its short summary the termination message. */}}
{{- define "heatspindle.container" -}}
name: heatspindle
{{- with .soak }}
command: ["/usr/bin/tini", "-g", "--", "/usr/bin/heatspindle-soak", "--message", "/dev/termination-log", {{ . | quote }}]
terminationMessagePath: /dev/termination-log
terminationMessagePolicy: File
{{- end }}
image: {{ printf "%s:%s" .top.Values.image.repository (.top.Values.image.tag | default .top.Chart.AppVersion | toString) | quote }}
imagePullPolicy: {{ .top.Values.image.pullPolicy }}
args:
{{- range .top.Values.args }}
  - {{ toString . | quote }}
{{- end }}
resources:
  {{- toYaml .resources | nindent 2 }}
securityContext:
  allowPrivilegeEscalation: false
  readOnlyRootFilesystem: true
  capabilities:
    drop: ["ALL"]
{{- end -}}
