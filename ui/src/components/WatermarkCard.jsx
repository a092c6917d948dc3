import { useTranslation } from '../i18n/index.js';
import { WATERMARK_KINDS, WATERMARK_POSITIONS } from '../storage.js';

function Slider({ caption, value, min, max, step = 1, disabled = false, onChange, testId }) {
  return (
    <label className={disabled ? 'disabled' : undefined}>
      {caption}
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        data-testid={testId}
        onChange={(event) => onChange(Number(event.target.value))}
      />
    </label>
  );
}

const KIND_LABELS = { text: 'watermark.kindText', logo: 'watermark.kindLogo' };

export default function WatermarkCard({ create }) {
  const { t } = useTranslation();
  const { settings, setSetting } = create;
  const { kind, text, logoPath, position, opacity, scale, margin, maxDimension } = settings;
  const centered = position === 'center';

  return (
    <section className="card">
      <h2>{t('watermark.sectionTitle')}</h2>
      <div className="row">
        {WATERMARK_KINDS.map((value) => (
          <label className="choice" key={value}>
            <input
              type="radio"
              name="watermark-kind"
              value={value}
              data-testid={`wm-kind-${value}`}
              checked={kind === value}
              onChange={() => setSetting('kind', value)}
            />
            {t(KIND_LABELS[value])}
          </label>
        ))}
      </div>
      {kind === 'text' ? (
        <input
          className="text-input"
          type="text"
          data-testid="wm-text"
          placeholder={t('watermark.textPlaceholder')}
          value={text}
          onChange={(event) => setSetting('text', event.target.value)}
        />
      ) : (
        <div className="row">
          <button type="button" data-testid="wm-pick-logo" onClick={create.pickLogo}>
            {t('watermark.pickLogo')}
          </button>
          <span className="path" data-testid="wm-logo-path">
            {logoPath ?? t('watermark.noLogoChosen')}
          </span>
        </div>
      )}
      <div className="grid">
        <label>
          {t('watermark.position')}
          <select
            data-testid="wm-position"
            value={position}
            onChange={(event) => setSetting('position', event.target.value)}
          >
            {WATERMARK_POSITIONS.map((p) => (
              <option key={p} value={p}>
                {t(`positions.${p}`)}
              </option>
            ))}
          </select>
        </label>
        <Slider
          caption={t('watermark.opacity', { value: opacity })}
          value={opacity}
          min={0}
          max={100}
          testId="wm-opacity"
          onChange={(v) => setSetting('opacity', v)}
        />
        <Slider
          caption={t('watermark.size', { value: scale })}
          value={scale}
          min={2}
          max={50}
          testId="wm-scale"
          onChange={(v) => setSetting('scale', v)}
        />
        <Slider
          caption={t('watermark.margin', { value: margin }) + (centered ? t('watermark.marginNotApplicable') : '')}
          value={margin}
          min={0}
          max={10}
          disabled={centered}
          testId="wm-margin"
          onChange={(v) => setSetting('margin', v)}
        />
        <Slider
          caption={t('watermark.maxDimension', { value: maxDimension })}
          value={maxDimension}
          min={800}
          max={4096}
          step={64}
          testId="wm-max-dimension"
          onChange={(v) => setSetting('maxDimension', v)}
        />
      </div>
    </section>
  );
}
