import {Icon} from './icons.jsx';

export function Button({variant = 'primary', small = false, icon, children, ...props}) {
  const cls = ['kv-button', `kv-button-${variant}`, small ? 'kv-button-small' : ''].filter(Boolean).join(' ');
  return (
    <button type="button" className={cls} {...props}>
      {icon ? <Icon name={icon} /> : null}
      <span>{children}</span>
    </button>
  );
}

export function IconButton({icon, label, small = false, ...props}) {
  return (
    <button
      type="button"
      className={small ? 'kv-icon-button kv-icon-button-small' : 'kv-icon-button'}
      aria-label={label}
      title={label}
      {...props}
    >
      <Icon name={icon} />
    </button>
  );
}

// tone: 'info', 'warn' or 'danger'; polite: a status region instead of an alert.
export function Callout({tone = 'danger', polite = false, children}) {
  return (
    <div className={`kv-callout kv-callout-${tone}`} role={polite ? 'status' : 'alert'}>
      <Icon name={tone === 'info' ? 'info' : 'warning'} />
      <div className="kv-callout-text">{children}</div>
    </div>
  );
}

// tone: 'busy', 'ok', 'idle', 'info' or 'danger'.
export function Hero({tone, title, subtitle}) {
  return (
    <section className="kv-hero">
      <div className="kv-mark" aria-hidden="true" />
      <div className="kv-hero-row">
        {tone === 'busy' ? (
          <Icon name="spinner" className="kv-spinner" />
        ) : (
          <span className={`kv-dot kv-dot-${tone}`} data-tone={tone} aria-hidden="true" />
        )}
        <h1 className="kv-hero-title">{title}</h1>
      </div>
      {subtitle ? <p className="kv-hero-subtitle">{subtitle}</p> : null}
    </section>
  );
}

export function ScreenTitle({title, onBack}) {
  return (
    <header className="kv-screen-header">
      {onBack ? <IconButton icon="chevron-left" label="Back" small onClick={onBack} /> : null}
      <h1 className="kv-screen-title">{title}</h1>
    </header>
  );
}

export function Group({title, children}) {
  return (
    <section className="kv-group-block">
      {title ? <h2 className="kv-group-title">{title}</h2> : null}
      <div className="kv-group" role="group" aria-label={title}>
        {children}
      </div>
    </section>
  );
}

export function Row({icon, label, hint, hintTitle, labelTitle, mono = false, children}) {
  return (
    <div className="kv-row">
      {icon ? <Icon name={icon} /> : null}
      <div className="kv-row-text">
        <div className={mono ? 'kv-row-label kv-mono kv-ellipsis' : 'kv-row-label kv-ellipsis'} title={labelTitle}>
          {label}
        </div>
        {hint ? (
          <div className={hintTitle ? 'kv-hint kv-ellipsis' : 'kv-hint'} title={hintTitle}>
            {hint}
          </div>
        ) : null}
      </div>
      {children}
    </div>
  );
}

export function Switch({checked, label, ...props}) {
  return (
    <button type="button" role="switch" aria-checked={checked} aria-label={label} className="kv-switch" {...props}>
      <span className="kv-switch-thumb" />
    </button>
  );
}

// A three-way choice; the current value's segment is pressed.
export function Segmented({label, value, options, onChoose}) {
  return (
    <div className="kv-segmented" role="group" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          className={`kv-segment kv-segment-${o.value}`}
          aria-pressed={o.value === value}
          onClick={() => {
            if (o.value !== value) onChoose(o.value);
          }}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
